#pragma once
// Log lines to the console (standard output) without ever waiting for its reader. The sink
// writes through an open file description of its own, set non-blocking, so the program's
// standard output keeps its flags for everyone else. A line that finds the reader stalled is
// dropped and counted; the count is reported in the console once it reads again. A reader
// that has gone away (a closed pipe) ends the console output for good.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::desktop::shell {

class ConsoleSink {
 public:
  // `fd` < 0: a sink that writes nothing. The descriptor itself is neither changed nor closed.
  explicit ConsoleSink(int fd);
  ~ConsoleSink();
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  // `line` ends with its newline. Not thread-safe: the caller serialises.
  void write(std::string_view line);
  std::uint64_t dropped() const { return dropped_; }

  // The rest of a line the reader took only in part waits here, up to this much.
  static constexpr std::size_t kMaxPending = 64 * 1024;

 private:
  enum class Outcome { written, stalled, gone };
  Outcome write_some(std::string_view bytes);
  bool flush_pending();

  int fd_ = -1;
  bool owned_ = false;
  bool gone_ = false;
  std::string pending_;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;
};

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead of ending the process.
void ignore_broken_pipe_signals();

}  // namespace vorsel::desktop::shell
