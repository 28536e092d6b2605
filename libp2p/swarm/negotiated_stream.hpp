#pragma once

#include <string>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::swarm {

// A muxed stream on which a protocol has been agreed. While it lives the connection
// counts as busy and is not closed for idleness.
struct NegotiatedStream {
  ByteStreamPtr stream;
  std::string protocol;
};

}  // namespace libp2p::swarm
