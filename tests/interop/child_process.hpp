#pragma once
// A child program with its stdin and stdout on pipes (stderr is shared with ours, so its
// diagnostics land in the test log). The child is killed when this object goes away.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/error.hpp"

namespace interop {

class ChildProcess {
 public:
  // argv[0] is the program's path; nothing is looked up in PATH.
  static libp2p::Result<ChildProcess> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Writes the whole text to the child's stdin.
  libp2p::Result<void> write(std::string_view text);
  // Reads what is there from the child's stdout, blocking until something is; an empty
  // result means the child closed its stdout.
  libp2p::Result<std::string> read_some();
  // Closes the child's stdin: a well-behaved child ends on that.
  void close_stdin();
  // Waits for the child to end for at most `limit`; its exit status, or nothing if it
  // still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGKILL and reap; harmless when the child has already ended.
  void kill();

 private:
  ChildProcess(pid_t pid, int in_fd, int out_fd) : pid_(pid), stdin_fd_(in_fd), stdout_fd_(out_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace interop
