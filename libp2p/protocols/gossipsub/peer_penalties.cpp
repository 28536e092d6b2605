#include "libp2p/protocols/gossipsub/peer_penalties.hpp"

#include <algorithm>
#include <iterator>

namespace libp2p::gossipsub {

namespace {
// Below this a penalty counts for nothing any more and is dropped.
constexpr double kForgotten = 0.1;
}  // namespace

PeerPenalties::PeerPenalties(double threshold, double decay, size_t max_peers)
    : threshold_(threshold), decay_(decay), max_peers_(max_peers) {}

void PeerPenalties::penalize(const PeerId& peer) {
  if (threshold_ <= 0) return;
  auto it = penalties_.find(peer);
  if (it == penalties_.end()) {
    // Full: the mildest offender makes room, so a crowd of fresh ids cannot wash out the
    // penalties of the worst.
    if (penalties_.size() >= max_peers_ && max_peers_ > 0) {
      auto mildest = std::min_element(penalties_.begin(), penalties_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      if (mildest->second > 1) return;
      penalties_.erase(mildest);
    }
    if (max_peers_ == 0) return;
    it = penalties_.emplace(peer, 0.0).first;
  }
  it->second += 1;
}

bool PeerPenalties::graylisted(const PeerId& peer) const {
  if (threshold_ <= 0) return false;
  auto it = penalties_.find(peer);
  return it != penalties_.end() && it->second > threshold_;
}

void PeerPenalties::decay() {
  for (auto it = penalties_.begin(); it != penalties_.end();) {
    it->second *= decay_;
    it = it->second < kForgotten ? penalties_.erase(it) : std::next(it);
  }
}

}  // namespace libp2p::gossipsub
