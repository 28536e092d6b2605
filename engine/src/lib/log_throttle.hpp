#pragma once
// A log line that peers can trigger at will, written at most `burst` times in a row and
// then once per `interval`; the next line written says how many were left out. One
// throttle per kind of line. Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/src/lib/log.hpp"

namespace vorsel::log {

struct ThrottleLimits {
  std::size_t burst = 5;
  std::chrono::milliseconds interval{10'000};
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(ThrottleLimits limits = {}) : limits_(limits) {}

  void write(Level level, std::string_view target, std::string_view message, Clock::time_point now = Clock::now());

 private:
  ThrottleLimits limits_;
  std::mutex mutex_;
  std::size_t credit_ = 0;
  bool started_ = false;
  Clock::time_point last_refill_{};
  std::size_t suppressed_ = 0;
};

}  // namespace vorsel::log
