#pragma once
// A js-libp2p peer in a child process (tests/interop/js/peer.mjs), driven over JSON lines.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/scripted_peer.hpp"

namespace interop {

struct JsPeerOptions {
  std::optional<std::string> seed_hex;  // 32-byte Ed25519 seed as hex: a fixed identity
  std::vector<std::string> listen;      // empty: /ip4/127.0.0.1/tcp/0
  bool no_listen = false;               // dial-only peer
  bool dht = false;                     // Kademlia in server mode
  bool gossip = false;                  // gossipsub with signed messages
};

// Why the peer cannot be started on this machine, if it cannot: node or the npm
// packages are missing.
std::optional<std::string> js_peer_unavailable();

class JsPeer : public ScriptedPeer {
 public:
  // Starts the peer and waits for its "ready" event.
  static libp2p::Result<std::unique_ptr<JsPeer>> start(JsPeerOptions options = {});

 private:
  JsPeer() : ScriptedPeer("js peer") {}
};

}  // namespace interop
