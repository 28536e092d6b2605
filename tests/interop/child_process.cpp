/*
 * Starts a program with posix_spawn, joins its stdin and stdout to two pipes, and later waits for
 * it or kills it. spawn hands the pid and the parent's two pipe ends to a ChildProcess, which from
 * then on is their sole owner. write and read_some work on those ends, and wait_for and kill
 * collect the exit. Both record it in status_, which then stops any later waitpid or signal on a
 * pid the system may have reused. Destruction and move assignment go through release, so a running
 * child does not outlive its owner.
 */
#include "tests/interop/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace interop {

using libp2p::Errc;
using libp2p::fail;

namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

libp2p::Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Errc::invalid_input, "no program to start");
  // Close-on-exec everywhere, so a second child never inherits the first one's stdin and
  // keeps it open after we close our end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(Errc::io, errno_text("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(Errc::io, errno_text("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps the pipes as descriptors 0 and 1
  // while the originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // Below, the parent drops the child's two ends. If it kept out[1] open, read_some would never
  // see end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns its error code instead of setting errno, hence strerror(rc) here and not
  // errno_text.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(Errc::io, "cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return ChildProcess(pid, in[1], out[0]);
}

// The source is left with -1 in all three handles, which makes its destructor do nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed and reaped before its handles are overwritten; otherwise its
    // descriptors and zombie would leak.
    release();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  kill();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

libp2p::Result<void> ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    if (stdin_fd_ < 0) return fail(Errc::closed, "child's stdin is closed");
    // A pipe may accept only part of the text, so the loop drops the n bytes written and goes on
    // with the rest.
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errc::io, errno_text("write to child"));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

libp2p::Result<std::string> ChildProcess::read_some() {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return fail(Errc::io, errno_text("read from child"));
  }
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // An exit already recorded is returned at once, and a moved-from object without one yields
  // nothing.
  if (status_ || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG waitpid returns 0 while the child runs. The check comes before the deadline
    // test, so a limit of 0 still polls once. The stored value is the raw wait status, to be read
    // with WIFEXITED and WEXITSTATUS.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait ends soon; it is repeated when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

}  // namespace interop
