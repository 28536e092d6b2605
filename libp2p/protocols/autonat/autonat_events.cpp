/*
 * Builds the text forms of probe events. Each debug overload visits its variant, picks the format
 * by the alternative's type at compile time, and puts the fields that alternatives share into one
 * head string. Error alternatives nest ProbeError::debug, so a failed probe prints its ids and its
 * cause together.
 */
#include "libp2p/protocols/autonat/autonat_events.hpp"

namespace libp2p::autonat {

namespace {

std::string id_text(ProbeId id) { return "ProbeId(" + std::to_string(id.value) + ")"; }

// An empty list gives "[]"; the separator goes before each entry except the first.
std::string addr_list(const std::vector<Multiaddr>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].to_string();
  return out + "]";
}

}  // namespace

std::string ProbeError::debug() const {
  // Both suffixes are prepared up front and the kind picks one or neither. A dial_refused error
  // carrying that status prints "DialRefused(E_DIAL_REFUSED)"; without a status it prints
  // "DialRefused".
  std::string why = error ? "(" + error->full() + ")" : std::string();
  std::string st = status ? "(" + std::string(status_name(*status)) + ")" : std::string();
  switch (kind) {
    case Kind::no_server: return "NoServer";
    case Kind::no_addresses: return "NoAddresses";
    case Kind::response: return "Response" + st;
    case Kind::request: return "OutboundRequest" + why;
    case Kind::dial_refused: return "DialRefused" + st;
    case Kind::dial_failed: return "DialError" + why;
  }
  return "Unknown";
}

std::string debug(const InboundProbeEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        std::string head = "probe_id: " + id_text(x.probe_id) + ", peer: " + x.peer.to_string();
        if constexpr (std::is_same_v<T, inbound::Request>)
          return "Request { " + head + ", addresses: " + addr_list(x.addresses) + " }";
        else if constexpr (std::is_same_v<T, inbound::Response>)
          return "Response { " + head + ", address: " + x.address.to_string() + " }";
        else
          return "Error { " + head + ", error: " + x.error.debug() + " }";
      },
      e);
}

std::string debug(const OutboundProbeEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The peer stays out of the shared head because it is optional in Error, which prints it
        // as Some(...) or None.
        std::string head = "probe_id: " + id_text(x.probe_id);
        if constexpr (std::is_same_v<T, outbound::Request>)
          return "Request { " + head + ", peer: " + x.peer.to_string() + " }";
        else if constexpr (std::is_same_v<T, outbound::Response>)
          return "Response { " + head + ", peer: " + x.peer.to_string() + ", address: " + x.address.to_string() + " }";
        else
          return "Error { " + head + ", peer: " + (x.peer ? "Some(" + x.peer->to_string() + ")" : std::string("None")) +
                 ", error: " + x.error.debug() + " }";
      },
      e);
}

}  // namespace libp2p::autonat
