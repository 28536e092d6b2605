#pragma once
// The server's open connections, at most `cap` of them. Each says when it waits for a
// request (idle) and when it is busy with one; a connection beyond the cap makes room by
// closing the connection idle the longest, and is itself turned away when every one is busy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace vorsel::streaming {

class OpenConnections {
 public:
  // Asks a connection to close; called from any thread, so it posts to the connection's own.
  using Closer = std::function<void()>;

  explicit OpenConnections(std::size_t cap) : cap_(cap) {}

  // Registers a new, idle connection. Returns 0 when there is no room (every connection
  // busy); otherwise a ticket for the calls below.
  std::uint64_t admit(Closer close);
  void set_idle(std::uint64_t ticket, bool idle);
  void leave(std::uint64_t ticket);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    bool idle;
    std::chrono::steady_clock::time_point idle_since;
    Closer close;
  };

  mutable std::mutex mu_;
  std::size_t cap_;
  std::uint64_t next_ticket_ = 1;
  std::list<Entry> entries_;
};

}  // namespace vorsel::streaming
