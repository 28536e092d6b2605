#pragma once
// What each peer has done wrong lately: a message with a bad signature or form, or one the
// application rejected, adds one to the penalty of the peer that sent it, and penalties
// shrink by a fixed factor every heartbeat. A peer whose penalty is above the threshold is
// graylisted: whatever it sends is ignored until its penalty has decayed below it. The
// graylist of gossipsub v1.1's peer scoring, reduced to the one counter that junk raises.
// Penalties outlive connections, so reconnecting under the same id clears nothing.
// The router counts the same junk against the sender's IP too (GossipsubConfig::penalty_ips),
// so a fresh id from there clears nothing either.

#include <cstddef>
#include <unordered_map>

#include "libp2p/core/peer_id.hpp"

namespace libp2p::gossipsub {

class PeerPenalties {
 public:
  // `threshold` 0: nobody is ever graylisted (and nothing is counted).
  PeerPenalties(double threshold, double decay, size_t max_peers);

  void penalize(const PeerId& peer);
  bool graylisted(const PeerId& peer) const;
  // Once per heartbeat; a penalty that has shrunk to almost nothing is forgotten.
  void decay();
  size_t size() const noexcept { return penalties_.size(); }

 private:
  double threshold_;
  double decay_;
  size_t max_peers_;
  std::unordered_map<PeerId, double> penalties_;
};

}  // namespace libp2p::gossipsub
