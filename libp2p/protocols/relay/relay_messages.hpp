#pragma once
// The hop and stop messages of circuit relay v2, decoded into checked values.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

enum class Status : uint32_t {
  unused = 0,
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};

// The wire name, e.g. "RESERVATION_REFUSED"; "UNKNOWN" for codes we do not know.
std::string_view status_name(Status s) noexcept;

// What the relay allows a circuit; absent fields mean no limit of that kind.
struct Limit {
  std::optional<uint32_t> duration_s;
  std::optional<uint64_t> data_bytes;
  bool operator==(const Limit&) const = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  uint64_t expire = 0;  // UNIX time in seconds
  std::vector<Multiaddr> addrs;
  std::optional<Bytes> voucher;
};

struct HopMessage {
  enum class Type { reserve = 0, connect = 1, status = 2 };
  Type type = Type::status;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

struct StopMessage {
  enum class Type { connect = 0, status = 1 };
  Type type = Type::status;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// Peer ids are checked; addresses we cannot read (other transports) are left out rather
// than failing the message. Errors are Errc::protocol_violation.
Result<HopMessage> decode_hop(BytesView bytes);
Result<StopMessage> decode_stop(BytesView bytes);
Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);

}  // namespace libp2p::relay
