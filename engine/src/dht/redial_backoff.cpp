#include "engine/src/dht/redial_backoff.hpp"

#include <algorithm>

namespace vorsel {

std::chrono::milliseconds RedialBackoff::wait(unsigned retry, double draw) const {
  const auto top = std::max(ceiling, std::chrono::milliseconds{0});
  auto base = std::clamp(first, std::chrono::milliseconds{0}, top);
  // Doubling stops at the ceiling, so no count of retries can overflow.
  for (unsigned i = 1; i < retry && base < top && base.count() > 0; ++i) base = std::min(top, base * 2);
  const double cut = std::clamp(jitter, 0.0, 1.0) * std::clamp(draw, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * (1.0 - cut)));
}

}  // namespace vorsel
