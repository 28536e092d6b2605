/*
 * Admits or refuses dial-back requests by counting those admitted within the last period, after
 * dropping expired ones.
 */
#include "libp2p/protocols/autonat/dial_back_throttle.hpp"

#include <algorithm>

namespace libp2p::autonat {

bool DialBackThrottle::try_admit(const PeerId& peer, Clock::time_point now) {
  while (!admitted_.empty() && now - admitted_.front().first >= period_) admitted_.pop_front();
  if (admitted_.size() >= max_total_) return false;
  auto from_peer = std::ranges::count_if(admitted_, [&](const auto& e) { return e.second == peer; });
  if (static_cast<size_t>(from_peer) >= max_per_peer_) return false;
  // Refused requests are not recorded, so retrying does not prolong a refusal.
  admitted_.emplace_back(now, peer);
  return true;
}

}  // namespace libp2p::autonat
