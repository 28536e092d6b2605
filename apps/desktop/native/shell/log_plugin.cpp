/*
 * Writes log records as lines to a file and to a console sink. install_log_plugin opens a
 * LogWriter and registers a callback that hands it each record; write formats the line first, then
 * sends it to both outputs under one mutex, so lines from different threads do not mix. The
 * callback shares ownership of the writer, which therefore lives as long as the logger keeps the
 * callback.
 */
#include "apps/desktop/native/shell/log_plugin.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace vorsel::desktop::shell {
namespace fs = std::filesystem;

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::error: return "ERROR";
    case log::Level::warn: return "WARN";
    case log::Level::info: return "INFO";
    case log::Level::debug: return "DEBUG";
  }
  // Reached for trace, and for a value outside the cases above.
  return "TRACE";
}

std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level,
                            std::string_view target, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills the caller's own struct, where gmtime would use a shared static one, so threads can
  // format at the same time without a lock.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

Result<std::shared_ptr<LogWriter>> LogWriter::open(const fs::path& log_dir, const LogSettings& settings,
                                                   int console_fd) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return fail("cannot create the log folder: " + os_error_text(ec));
  const fs::path path = log_dir / settings.file_name;
  const auto size = fs::file_size(path, ec);
  // A missing file sets ec and skips the removal, and a file of exactly the limit is kept. The
  // size is tested only here, so a file may grow past the limit while it is open.
  if (!ec && size > settings.max_file_bytes) {
    fs::remove(path, ec);
    if (ec) return fail("cannot begin a new log file: " + os_error_text(ec));
  }
  // "a" adds to the records already there; "e" closes the descriptor on exec, so child programs do
  // not inherit the log file.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return fail("cannot open the log file: " + os_error_text(errno));
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<LogWriter>(new LogWriter(path, f, console_fd));
}

LogWriter::LogWriter(fs::path path, std::FILE* file, int console_fd)
    : path_(std::move(path)), file_(file), console_(console_fd) {}

LogWriter::~LogWriter() {
  if (file_) std::fclose(file_);
}

void LogWriter::write(log::Level level, std::string_view target, std::string_view message) {
  // The time is taken before the lock, so two threads' lines can land slightly out of time order.
  std::string line = format_log_line(std::chrono::system_clock::now(), level, target, message);
  line += '\n';
  std::lock_guard lock(mutex_);
  console_.write(line);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed for each record, so a crash of the process does not lose lines waiting in the stdio
  // buffer.
  std::fflush(file_);
}

void LogWriter::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(file_);
}

std::uint64_t LogWriter::console_dropped() {
  std::lock_guard lock(mutex_);
  return console_.dropped();
}

Result<std::shared_ptr<LogWriter>> install_log_plugin(const fs::path& log_dir, const LogSettings& settings) {
  auto writer = LogWriter::open(log_dir, settings);
  if (!writer) return writer;
  std::shared_ptr<LogWriter> w = *writer;
  if (!log::install([w](log::Level level, std::string_view target, std::string_view message) {
        w->write(level, target, message);
      }, settings.level)) {
    return fail("a process logger is already installed");
  }
  return w;
}

}  // namespace vorsel::desktop::shell
