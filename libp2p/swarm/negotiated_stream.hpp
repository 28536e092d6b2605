#pragma once

#include <functional>
#include <string>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::swarm {

// A muxed stream on which a protocol has been agreed. While it lives the connection
// counts as busy and is not closed for idleness.
struct NegotiatedStream {
  ByteStreamPtr stream;
  std::string protocol;
};

// Calls `told` once, on no particular thread, when the remote resets `stream` (a stream the
// swarm handed out); not when it only closes its side, nor after this side reset it or the
// connection closed. A stream of another kind never calls it.
void watch_remote_reset(ByteStream& stream, std::function<void()> told);

}  // namespace libp2p::swarm
