#pragma once
// The client's view of its reachability, built from probe verdicts. A status is only
// overturned once the probes that confirmed it have been outweighed, so one odd server
// cannot flip a well-established status.

#include <cstdint>
#include <optional>

#include "libp2p/protocols/autonat/autonat_events.hpp"

namespace libp2p::autonat {

class StatusTracker {
 public:
  explicit StatusTracker(uint32_t confidence_max) : confidence_max_(confidence_max) {}

  // A server reached us at `address`, or could not reach us at all. Returns the change
  // when the status changed.
  std::optional<StatusChanged> on_verdict(const NatStatus& reported);

  const NatStatus& status() const noexcept { return status_; }
  // Probes that confirmed the status since it was set.
  uint32_t confidence() const noexcept { return confidence_; }
  bool at_full_confidence() const noexcept {
    return status_.kind != NatStatus::Kind::unknown && confidence_ >= confidence_max_;
  }

 private:
  uint32_t confidence_max_;
  NatStatus status_;
  uint32_t confidence_ = 0;
};

}  // namespace libp2p::autonat
