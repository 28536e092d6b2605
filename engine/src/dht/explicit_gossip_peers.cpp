/*
 * Maps connection and dial events onto the gossipsub explicit set, with both removal paths ending
 * in drop(), which spares the seeds.
 */
#include "engine/src/dht/explicit_gossip_peers.hpp"

namespace vorsel {

ExplicitGossipPeers::ExplicitGossipPeers(std::shared_ptr<libp2p::gossipsub::GossipsubBehaviour> gossipsub,
                                         std::vector<libp2p::PeerId> seeds)
    : gossipsub_(std::move(gossipsub)), seeds_(seeds.begin(), seeds.end()) {}

void ExplicitGossipPeers::connected(const libp2p::PeerId& peer) { gossipsub_->add_explicit_peer(peer); }

void ExplicitGossipPeers::discovered(const libp2p::PeerId& peer) { gossipsub_->add_explicit_peer(peer); }

// When a peer has two connections, closing one leaves remaining at 1 and keeps it explicit;
// closing the other drops it.
void ExplicitGossipPeers::connection_closed(const libp2p::PeerId& peer, std::uint32_t remaining) {
  if (remaining == 0) drop(peer);
}

void ExplicitGossipPeers::dial_failed(const libp2p::PeerId& peer, bool still_connected) {
  if (!still_connected) drop(peer);
}

void ExplicitGossipPeers::drop(const libp2p::PeerId& peer) {
  if (!seeds_.contains(peer)) gossipsub_->remove_explicit_peer(peer);
}

}  // namespace vorsel
