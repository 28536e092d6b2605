/*
 * Spends one credit per line let through and earns one per interval passed, up to the burst, while
 * lines that find no credit are counted for a later line to report.
 */
#include "engine/src/lib/log_throttle.hpp"

#include <algorithm>
#include <utility>

namespace vorsel::log {

void Throttle::write(Level level, std::string_view target, std::string_view message, Clock::time_point now) {
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      credit_ = limits_.burst;
      last_refill_ = now;
    } else if (now - last_refill_ >= limits_.interval) {
      // One line per interval passed, never more than a fresh burst.
      const auto periods = static_cast<std::size_t>((now - last_refill_) / limits_.interval);
      credit_ = std::min(limits_.burst, credit_ + periods);
      // Moves by whole intervals and keeps the rest: 25 s at a 10 s interval earn two credits, and
      // 5 s count toward the next.
      last_refill_ += periods * limits_.interval;
    }
    if (credit_ == 0) {
      ++suppressed_;
      return;
    }
    --credit_;
    left_out = std::exchange(suppressed_, 0);
  }
  if (left_out == 0) return log::write(level, target, message);
  std::string line(message);
  line += " (" + std::to_string(left_out) + " similar line(s) suppressed)";
  log::write(level, target, line);
}

}  // namespace vorsel::log
