/*
 * Splits a relayed address at its p2p-circuit component: the parts before it are rebuilt into the
 * relay's address, and the part after it, if present, becomes the target.
 */
#include "libp2p/protocols/relay/circuit_address.hpp"

namespace libp2p::relay {

Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr) {
  const auto& parts = addr.components();
  auto bad = [&](std::string why) { return fail(Errc::invalid_input, "bad circuit address " + addr.to_string() + ": " + why); };
  // The size stands for "not found", so any other value in the loop means a second p2p-circuit.
  size_t circuit = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].proto != Proto::p2p_circuit) continue;
    if (circuit != parts.size()) return bad("more than one p2p-circuit");
    circuit = i;
  }
  if (circuit == parts.size()) return bad("no p2p-circuit");
  // Testing for 0 first keeps circuit - 1 from wrapping around.
  if (circuit == 0 || parts[circuit - 1].proto != Proto::p2p) return bad("the relay's /p2p/ must come before p2p-circuit");
  Multiaddr relay_addr;
  for (size_t i = 0; i < circuit; ++i) relay_addr.push(parts[i].proto, parts[i].value);
  auto relay = relay_addr.last_peer_id();
  if (!relay) return bad("invalid relay peer id");
  CircuitAddress out{std::move(relay_addr), std::move(*relay), std::nullopt};
  // With /ip4/A/tcp/P/p2p/R/p2p-circuit/p2p/T there are 5 parts and circuit is 3, so rest is 1;
  // without the target it is 0.
  size_t rest = parts.size() - circuit - 1;
  if (rest > 1) return bad("only the target's /p2p/ may follow p2p-circuit");
  if (rest == 1) {
    if (parts.back().proto != Proto::p2p) return bad("only the target's /p2p/ may follow p2p-circuit");
    auto target = PeerId::from_bytes(parts.back().value);
    if (!target) return bad("invalid target peer id");
    out.target = std::move(*target);
  }
  return out;
}

}  // namespace libp2p::relay
