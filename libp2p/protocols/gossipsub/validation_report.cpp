/*
 * Keeps the sink in state shared by all copies; whoever finds it still there, the first report or
 * the state's destructor, calls it.
 */
#include "libp2p/protocols/gossipsub/validation_report.hpp"

#include <utility>

namespace libp2p::gossipsub {

ValidationReport::State::~State() {
  if (sink) sink(MessageAcceptance::Ignore);
}

ValidationReport::ValidationReport(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void ValidationReport::report(MessageAcceptance acceptance) const {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::exchange(state_->sink, nullptr);
  }
  // Called after the lock is released, so a sink may itself call report or awaited without
  // deadlocking.
  if (sink) sink(acceptance);
}

bool ValidationReport::awaited() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return static_cast<bool>(state_->sink);
}

}  // namespace libp2p::gossipsub
