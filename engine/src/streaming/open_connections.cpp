/*
 * Keeps the list of open connections behind one mutex, so any thread may call in. A connection
 * enters through admit, reports its state through set_idle and goes through leave, or is dropped
 * early to make room.
 */
#include "engine/src/streaming/open_connections.hpp"

#include <algorithm>

namespace vorsel::streaming {

std::uint64_t OpenConnections::admit(Closer close) {
  Closer evicted;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= cap_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->idle && (oldest == entries_.end() || it->idle_since < oldest->idle_since)) oldest = it;
      if (oldest == entries_.end()) return 0;
      evicted = std::move(oldest->close);
      entries_.erase(oldest);
    }
    ticket = next_ticket_++;
    entries_.push_back({ticket, true, std::chrono::steady_clock::now(), std::move(close)});
  }
  // Called after the lock is released, so a closer that calls leave cannot deadlock; that leave
  // finds no entry.
  if (evicted) evicted();
  return ticket;
}

void OpenConnections::set_idle(std::uint64_t ticket, bool idle) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e.ticket != ticket) continue;
    // Only the change from busy to idle restarts the clock.
    if (idle && !e.idle) e.idle_since = std::chrono::steady_clock::now();
    e.idle = idle;
    return;
  }
}

void OpenConnections::leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  entries_.remove_if([ticket](const Entry& e) { return e.ticket == ticket; });
}

std::size_t OpenConnections::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vorsel::streaming
