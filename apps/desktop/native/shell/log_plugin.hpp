#pragma once
// The logging plugin: the process logger, level info, writing each record to standard
// output and to "Vorsel.log" in the log folder as "[date][time][target][LEVEL] message",
// UTC. A log file over the size limit is begun afresh once, at set-up. Standard output never
// holds a logging thread up: lines its reader does not take in time are dropped (ConsoleSink).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

#include "apps/desktop/native/shell/console_sink.hpp"

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel::desktop::shell {

struct LogSettings {
  log::Level level = log::Level::info;
  std::uint64_t max_file_bytes = 40'000;
  std::string file_name = "Vorsel.log";
};

std::string_view level_name(log::Level level);
std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level,
                            std::string_view target, std::string_view message);

class LogWriter {
 public:
  // Creates the folder with its parents; deletes a file longer than the limit first.
  static Result<std::shared_ptr<LogWriter>> open(const std::filesystem::path& log_dir, const LogSettings& settings,
                                                 int console_fd = STDOUT_FILENO);
  ~LogWriter();
  void write(log::Level level, std::string_view target, std::string_view message);
  void flush();
  const std::filesystem::path& file_path() const { return path_; }
  // Lines the console's reader did not take.
  std::uint64_t console_dropped();

 private:
  LogWriter(std::filesystem::path path, std::FILE* file, int console_fd);
  std::mutex mutex_;
  std::filesystem::path path_;
  std::FILE* file_;
  ConsoleSink console_;
};

// Sets up the writer and installs it as the process logger (vorsel::log).
Result<std::shared_ptr<LogWriter>> install_log_plugin(const std::filesystem::path& log_dir,
                                                      const LogSettings& settings = {});

inline constexpr std::string_view kShellLogTarget = "vorsel_desktop::shell";

}  // namespace vorsel::desktop::shell
