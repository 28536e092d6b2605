/*
 * Installs a sink at debug level that copies each line it is given into a vector under a mutex;
 * tests read the lines back as copies, all of them or one level's, in the order they arrived.
 */
#pragma once
// Records every log line written while it lives (tests only).

#include <mutex>
#include <string>
#include <vector>

#include "engine/src/lib/log.hpp"

namespace vorsel::test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    log::install(
        [this](log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        },
        log::Level::debug);
  }
  ~LogCapture() { log::reset_for_tests(); }
  // The sink captured this, so the object must stay where it was built.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    // lines() takes the mutex, which isn't recursive: holding it here as well would deadlock.
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace vorsel::test
