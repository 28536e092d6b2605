#pragma once
// The swarm's events as the node's loop takes them: sorted by where they come from (the
// swarm itself, or one member of the composed behaviour), each source in its own order,
// and handed out in turn between the sources. A member that reports without pause, such
// as gossip under a flood of messages, then holds back another member's event (an inbound
// chunk request, say) by at most one of its own instead of its whole backlog.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "libp2p/swarm/swarm_events.hpp"

namespace vorsel {

class SwarmEventLanes {
 public:
  // `members`: how many members the composed behaviour has.
  explicit SwarmEventLanes(std::size_t members);

  void push(libp2p::swarm::SwarmEvent event);
  // The next lane's oldest event, the lanes taken in turn; none when all are empty.
  std::optional<libp2p::swarm::SwarmEvent> pop();
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::vector<std::deque<libp2p::swarm::SwarmEvent>> lanes_;  // [0]: the swarm's own, [1 + i]: member i
  std::size_t next_ = 0;                                      // the lane whose turn it is
  std::size_t size_ = 0;
};

}  // namespace vorsel
