#pragma once
// Which connected peer the client asks next.

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/peer_id.hpp"

namespace libp2p::autonat {

// The client's memory of which servers it asked when: a server is not asked again within
// the re-ask period.
class ServerPicker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerPicker(std::chrono::milliseconds reask_period) : reask_period_(reask_period) {}

  // The first of `candidates` not asked within the period; it counts as asked at `now`.
  std::optional<PeerId> pick(const std::vector<PeerId>& candidates, Clock::time_point now);

 private:
  std::chrono::milliseconds reask_period_;
  std::unordered_map<PeerId, Clock::time_point> last_asked_;
};

}  // namespace libp2p::autonat
