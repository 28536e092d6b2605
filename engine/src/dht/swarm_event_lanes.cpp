/*
 * Queues events by source and pops them round robin; size_ must match the lanes' total.
 */
#include "engine/src/dht/swarm_event_lanes.hpp"

namespace vorsel {

SwarmEventLanes::SwarmEventLanes(std::size_t members) : lanes_(members + 1) {}

void SwarmEventLanes::push(libp2p::swarm::SwarmEvent event) {
  std::size_t lane = 0;
  // A member index beyond the configured count shares lane 0 with the swarm's own events.
  if (auto* e = std::get_if<libp2p::swarm::BehaviourEvent>(&event)) lane = e->member + 1 < lanes_.size() ? e->member + 1 : 0;
  lanes_[lane].push_back(std::move(event));
  ++size_;
}

std::optional<libp2p::swarm::SwarmEvent> SwarmEventLanes::pop() {
  if (size_ == 0) return std::nullopt;
  for (std::size_t k = 0; k < lanes_.size(); ++k) {
    auto& lane = lanes_[(next_ + k) % lanes_.size()];
    if (lane.empty()) continue;
    // With three lanes, next_ 1 and lane 1 empty, lane 2 is served and next_ becomes 0.
    next_ = (next_ + k + 1) % lanes_.size();
    libp2p::swarm::SwarmEvent event = std::move(lane.front());
    lane.pop_front();
    --size_;
    return event;
  }
  return std::nullopt;
}

}  // namespace vorsel
