#pragma once
// What the AutoNAT member reports: probes it answered, probes it made, and status changes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/protocols/autonat/autonat_message.hpp"
#include "libp2p/protocols/autonat/nat_status.hpp"

namespace libp2p::autonat {

// Numbers one probe, inbound and outbound alike, for the life of the member.
struct ProbeId {
  uint64_t value = 0;
  bool operator==(const ProbeId&) const = default;
};

// Why a probe produced no dial-back verdict, or the server's verdict when it was not OK.
struct ProbeError {
  enum class Kind {
    no_server,     // client: no connected peer may be asked now
    no_addresses,  // client: nothing to have dialled
    response,      // the server answered with `status`
    request,       // client: the exchange failed (stream, time-out, bad answer)
    dial_refused,  // server: refused before dialling (`status` says how it answered)
    dial_failed,   // server: every dial-back failed
  };
  Kind kind = Kind::request;
  std::optional<ResponseStatus> status;
  std::optional<Error> error;
  bool operator==(const ProbeError& o) const { return kind == o.kind && status == o.status; }
  std::string debug() const;
};

namespace inbound {
struct Request {  // a client asked us; we are dialling `addresses`
  ProbeId probe_id;
  PeerId peer;
  std::vector<Multiaddr> addresses;
};
struct Response {  // we reached the client at `address`
  ProbeId probe_id;
  PeerId peer;
  Multiaddr address;
};
struct Error {
  ProbeId probe_id;
  PeerId peer;
  ProbeError error;
};
}  // namespace inbound
using InboundProbeEvent = std::variant<inbound::Request, inbound::Response, inbound::Error>;

namespace outbound {
struct Request {  // we asked `peer`
  ProbeId probe_id;
  PeerId peer;
};
struct Response {  // `peer` reached us at `address`
  ProbeId probe_id;
  PeerId peer;
  Multiaddr address;
};
struct Error {
  ProbeId probe_id;
  std::optional<PeerId> peer;  // none when no server could be asked
  ProbeError error;
};
}  // namespace outbound
using OutboundProbeEvent = std::variant<outbound::Request, outbound::Response, outbound::Error>;

struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};

using Event = std::variant<InboundProbeEvent, OutboundProbeEvent, StatusChanged>;

// Debug forms for logs, e.g. "Response { probe_id: ProbeId(3), peer: 12D3..., address: /ip4/... }".
std::string debug(const InboundProbeEvent& e);
std::string debug(const OutboundProbeEvent& e);

}  // namespace libp2p::autonat
