/*
 * Picks the first candidate with no unexpired ask on record, so the order of the candidates sets
 * the preference.
 */
#include "libp2p/protocols/autonat/server_picker.hpp"

namespace libp2p::autonat {

std::optional<PeerId> ServerPicker::pick(const std::vector<PeerId>& candidates, Clock::time_point now) {
  std::erase_if(last_asked_, [&](const auto& e) { return now - e.second >= reask_period_; });
  for (const auto& c : candidates)
    if (!last_asked_.contains(c)) {
      last_asked_[c] = now;
      return c;
    }
  return std::nullopt;
}

}  // namespace libp2p::autonat
