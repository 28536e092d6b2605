/*
 * Weighs each reachability verdict against the current one: agreement raises a capped confidence,
 * dissent lowers it, and only dissent at zero confidence replaces the status and returns a change.
 */
#include "libp2p/protocols/autonat/status_tracker.hpp"

namespace libp2p::autonat {

std::optional<StatusChanged> StatusTracker::on_verdict(const NatStatus& reported) {
  if (reported.kind == NatStatus::Kind::unknown) return std::nullopt;
  if (reported == status_) {
    if (confidence_ < confidence_max_) ++confidence_;
    return std::nullopt;
  }
  if (confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  StatusChanged change{status_, reported};
  status_ = reported;
  confidence_ = 0;
  return change;
}

}  // namespace libp2p::autonat
