#pragma once
// The js bootstrap peer (js/bootstrap.mjs: Kademlia server, circuit relay v2 server,
// rendezvous server on "/rendezvous/1.0.0") in a child process, for tests.
//
//   auto peer = bootstrap::BootstrapPeer::start();   // fails with a reason when node or
//   if (!peer) GTEST_SKIP() or FAIL() << ...;         // js/node_modules is missing
//   Multiaddr relay = parse((*peer)->addrs().front()); // ".../tcp/N/p2p/<id>"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/scripted_peer.hpp"

namespace bootstrap {

using nlohmann::json;

struct BootstrapOptions {
  std::optional<std::string> seed_hex;       // 32-byte Ed25519 seed as hex: a fixed identity
  std::vector<std::string> listen;           // empty: /ip4/127.0.0.1/tcp/0
  std::optional<int> max_reservations;       // 0: a relay that refuses every reservation
  std::optional<int> reservation_ttl_ms;     // the relay's default otherwise (2 hours)
};

// Why the peer cannot run on this machine, if it cannot.
std::optional<std::string> bootstrap_peer_unavailable();

class BootstrapPeer : public interop::ScriptedPeer {
 public:
  // Starts the peer and waits for its "ready" event.
  static libp2p::Result<std::unique_ptr<BootstrapPeer>> start(BootstrapOptions options = {});

 private:
  BootstrapPeer() : ScriptedPeer("bootstrap peer") {}
};

}  // namespace bootstrap
