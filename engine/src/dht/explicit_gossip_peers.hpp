#pragma once
// Which peers the gossipsub member keeps as explicit peers (dialled again while absent, sent
// what this node publishes; the node's gossip settings still let them join the mesh, which
// is what passes other messages on). The node makes every peer it connects to or
// discovers explicit; only the seeds stay so for good. Any other peer leaves the set when
// its last connection closes or a dial to it fails while it is not connected, so peers
// that came and went (or never came) do not make the node a dialler of their addresses.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"

namespace vorsel {

class ExplicitGossipPeers {
 public:
  ExplicitGossipPeers(std::shared_ptr<libp2p::gossipsub::GossipsubBehaviour> gossipsub,
                      std::vector<libp2p::PeerId> seeds);

  void connected(const libp2p::PeerId& peer);
  void discovered(const libp2p::PeerId& peer);
  // `remaining`: the peer's connections still open.
  void connection_closed(const libp2p::PeerId& peer, std::uint32_t remaining);
  void dial_failed(const libp2p::PeerId& peer, bool still_connected);

 private:
  void drop(const libp2p::PeerId& peer);

  std::shared_ptr<libp2p::gossipsub::GossipsubBehaviour> gossipsub_;
  std::set<libp2p::PeerId> seeds_;
};

}  // namespace vorsel
