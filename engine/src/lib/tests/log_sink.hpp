/*
 * Constructing a sink resets logging and installs a callback at debug level, which copies each
 * record into a vector and then runs an optional hook. The callback captures the sink's address,
 * so the destructor resets logging again when the sink goes away. One mutex guards both the
 * records and the hook.
 */
#pragma once
// Collects log records in memory while a test runs.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/lib/log.hpp"

namespace vorsel::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogSink {
 public:
  LogSink() {
    log::reset_for_tests();
    log::install([this](log::Level l, std::string_view t, std::string_view m) {
      std::function<void(const LogRecord&)> hook;
      LogRecord rec{l, std::string(t), std::string(m)};
      {
        std::lock_guard lock(mutex_);
        records_.push_back(rec);
        // The hook is copied under the lock but called after its release, so it may call records()
        // or count_containing() without deadlocking on this non-recursive mutex.
        hook = on_record_;
      }
      if (hook) hook(rec);
    }, log::Level::debug);
  }
  ~LogSink() { log::reset_for_tests(); }

  // Called after each record is stored (from the logging thread).
  void on_record(std::function<void(const LogRecord&)> hook) {
    std::lock_guard lock(mutex_);
    on_record_ = std::move(hook);
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t count_containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_)
      if (r.message.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  std::function<void(const LogRecord&)> on_record_;
};

}  // namespace vorsel::test
