#pragma once
// The two sides of one exchange on a "/libp2p/dcutr" stream. The side that was dialled
// over the relay starts it: CONNECT out, the remote's CONNECT back (the round trip is
// measured), then SYNC. The other side answers CONNECT and waits for SYNC.

#include <chrono>
#include <vector>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::dcutr {

struct InitiatorOutcome {
  std::vector<Multiaddr> remote_addrs;
  std::chrono::nanoseconds rtt{};  // from our CONNECT written to theirs read
};

// Errc::protocol_violation for a message of the wrong type, Errc::invalid_input when the
// remote offers no address we could dial.
awaitable<Result<InitiatorOutcome>> initiate_hole_punch(ByteStream& s, const std::vector<Multiaddr>& our_addrs);

// Returns the initiator's addresses once its SYNC has arrived.
awaitable<Result<std::vector<Multiaddr>>> answer_hole_punch(ByteStream& s, const std::vector<Multiaddr>& our_addrs);

}  // namespace libp2p::dcutr
