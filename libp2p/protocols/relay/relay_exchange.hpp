#pragma once
// The client's side of the hop and stop exchanges, one message each way on a fresh stream.

#include <optional>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/relay/relay_config.hpp"
#include "libp2p/protocols/relay/relay_messages.hpp"

namespace libp2p::relay {

struct ReservationGrant {
  Reservation reservation;
  std::optional<Limit> limit;
};

// Hop RESERVE; a refusal is an error naming the relay's status.
awaitable<Result<ReservationGrant>> reserve(ByteStream& hop, const Config& config);
// Hop CONNECT to `target`; on success the stream carries the circuit.
awaitable<Result<std::optional<Limit>>> connect(ByteStream& hop, const PeerId& target, const Config& config);

struct StopRequest {
  PeerInfo src;
  std::optional<Limit> limit;
};

// Reads the relay's stop CONNECT. A message that is not one is answered with the fitting
// status before the error is returned.
awaitable<Result<StopRequest>> read_stop_connect(ByteStream& stop, const Config& config);
awaitable<Result<void>> write_stop_status(ByteStream& stop, Status status);

// The error for a relay's refusal: limit_reached for resource limits, failed otherwise.
Error refusal(std::string_view what, Status status);

}  // namespace libp2p::relay
