#pragma once
// A js-libp2p peer with the js rendezvous client (js/rendezvous_peer.mjs) in a child
// process, for tests: it registers at and discovers from a rendezvous point on command.
//
//   auto peer = bootstrap::RendezvousPeer::start();
//   peer->call("register", {{"point", point_addr}, {"ns", "vorsel"}});

#include <memory>

#include "tests/interop/scripted_peer.hpp"

namespace bootstrap {

class RendezvousPeer : public interop::ScriptedPeer {
 public:
  // Starts the peer and waits for its "ready" event. Needs what the bootstrap peer needs.
  static libp2p::Result<std::unique_ptr<RendezvousPeer>> start();

 private:
  RendezvousPeer() : ScriptedPeer("js rendezvous peer") {}
};

}  // namespace bootstrap
