#include "apps/desktop/native/shell/console_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vorsel::desktop::shell {
namespace {

// A second open file description of what `fd` names (a pipe, a terminal, a file), so that
// O_NONBLOCK set on it does not reach the process that handed us `fd`.
int reopen_non_blocking(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_APPEND: a redirected file gets our lines after what is already there.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

ConsoleSink::ConsoleSink(int fd) {
  if (fd < 0) return;
  fd_ = reopen_non_blocking(fd);
  owned_ = fd_ >= 0;
  // Sockets can't be reopened this way: write to the descriptor itself, after asking poll.
  if (!owned_) fd_ = fd;
}

ConsoleSink::~ConsoleSink() {
  if (owned_) ::close(fd_);
}

ConsoleSink::Outcome ConsoleSink::write_some(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!owned_) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) {
        if (p.revents & (POLLERR | POLLHUP)) return Outcome::gone;
        pending_.assign(bytes);
        return Outcome::stalled;
      }
    }
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pending_.assign(bytes);
      return Outcome::stalled;
    }
    return Outcome::gone;
  }
  return Outcome::written;
}

bool ConsoleSink::flush_pending() {
  if (pending_.empty()) return true;
  const std::string rest = std::move(pending_);
  pending_.clear();
  const Outcome o = write_some(rest);
  if (o == Outcome::gone) gone_ = true;
  return o == Outcome::written;
}

void ConsoleSink::write(std::string_view line) {
  if (fd_ < 0 || gone_) return;
  if (!flush_pending()) {
    if (!gone_) ++dropped_;
    return;
  }
  // The count of what was missed goes out together with the next line, in one write.
  std::string text;
  if (dropped_ > reported_)
    text = "(" + std::to_string(dropped_ - reported_) + " log lines not shown: the console was not read)\n";
  text += line;
  // A line the reader took only in part is finished before anything else goes out; the rest
  // of a very long one is given up rather than held.
  const Outcome o = write_some(text);
  if (o == Outcome::gone) {
    gone_ = true;
    return;
  }
  if (o == Outcome::stalled && pending_.size() == text.size()) {
    pending_.clear();
    ++dropped_;
    return;
  }
  reported_ = dropped_;
  if (pending_.size() > kMaxPending) pending_ = "\n";
}

void ignore_broken_pipe_signals() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vorsel::desktop::shell
