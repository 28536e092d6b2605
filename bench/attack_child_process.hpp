#pragma once
// Forked children that answer one-line commands over a pipe: the benchmarks run an engine
// per child, so that each engine's memory and CPU time are its own and each has the
// process to itself (an engine is one per process).

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorsel::bench {

// Lines read from a pipe, with an upper bound on the wait for each.
class LineReader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; nothing once the writer has gone or `limit` passed
  // (a negative limit waits for as long as it takes).
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int wait_ms = -1;
      if (limit.count() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

inline bool write_line(int fd, std::string line) {
  line += '\n';
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A forked child that answers one-line commands over a pipe. It dies with this process, and
// is always reaped: asked to end, then killed if it has not within a few seconds.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // `body(commands, replies)` runs in the child, which then ends. Forks before the caller
  // has started any thread.
  explicit ChildProcess(const std::function<void(LineReader&, int)>& body) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(2);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) std::exit(2);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // Another child's pipe ends stay with the parent, so that child sees the parent's end.
      for (int fd : parent_ends()) ::close(fd);
      ::close(to_child[1]);
      ::close(from_child[0]);
      LineReader commands(to_child[0]);
      body(commands, from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    cmd_ = to_child[1];
    reply_fd_ = from_child[0];
    reply_.emplace(reply_fd_);
    parent_ends().push_back(cmd_);
    parent_ends().push_back(reply_fd_);
  }
  ~ChildProcess() {
    write_line(cmd_, "q");
    ::close(cmd_);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(reply_fd_);
    std::erase_if(parent_ends(), [&](int fd) { return fd == cmd_ || fd == reply_fd_; });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool send(const std::string& command) { return write_line(cmd_, command); }
  // The child's answer; empty if it ended or gave none within `limit`.
  std::string ask(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return send(command) ? reply(limit) : std::string{};
  }
  std::string reply(std::chrono::seconds limit = std::chrono::seconds(60)) { return reply_->next(limit).value_or(""); }

 private:
  static std::vector<int>& parent_ends() {
    static std::vector<int> fds;
    return fds;
  }

  pid_t pid_ = -1;
  int cmd_ = -1, reply_fd_ = -1;
  std::optional<LineReader> reply_;
};

}  // namespace vorsel::bench
