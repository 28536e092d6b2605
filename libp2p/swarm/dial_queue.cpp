/*
 * Keeps one dial's addresses in a list that only grows, marking entries as taken instead of
 * erasing them, with each method under one mutex. An address thus keeps its index, by which pump()
 * sorts the failures, and join() can skip one already tried. Once finished_ is set, nothing more
 * is added or handed out.
 */
#include "libp2p/swarm/dial_queue.hpp"

#include <algorithm>

namespace libp2p::swarm {

DialQueue::DialQueue(std::vector<Multiaddr> addresses, Deadline deadline) {
  entries_.reserve(addresses.size());
  for (auto& a : addresses) entries_.push_back({std::move(a), false, deadline});
}

DialQueue::Joined DialQueue::hold() {
  std::lock_guard lock(mu_);
  if (finished_) return connected_ ? Joined::connected : Joined::failed;
  ++holds_;
  return Joined::yes;
}

void DialQueue::release() {
  std::lock_guard lock(mu_);
  if (holds_ > 0) --holds_;
}

DialQueue::Joined DialQueue::join(std::span<const Multiaddr> more, Deadline deadline) {
  std::lock_guard lock(mu_);
  // The hold ends under the same lock that adds the addresses, so finish_if_empty() cannot end the
  // dial in between.
  if (holds_ > 0) --holds_;
  if (finished_) return connected_ ? Joined::connected : Joined::failed;
  for (const auto& a : more) {
    bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == a; });
    if (!listed) entries_.push_back({a, false, deadline});
  }
  return Joined::yes;
}

std::optional<DialQueue::Next> DialQueue::take(bool relayed_allowed) {
  std::lock_guard lock(mu_);
  if (finished_) return std::nullopt;
  auto pick = [&](bool relayed) -> std::optional<Next> {
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto& e = entries_[i];
      if (e.taken || e.address.is_circuit() != relayed) continue;
      e.taken = true;
      return Next{i, e.address, e.deadline};
    }
    return std::nullopt;
  };
  // With a relayed address listed before a direct one, the first call returns index 1; index 0
  // follows only when relayed_allowed is true.
  if (auto direct = pick(false)) return direct;
  if (!relayed_allowed) return std::nullopt;
  return pick(true);
}

void DialQueue::drop_waiting_direct() {
  std::lock_guard lock(mu_);
  // Marked as taken, these no longer keep finish_if_empty() from ending the dial.
  for (auto& e : entries_)
    if (!e.address.is_circuit()) e.taken = true;
}

bool DialQueue::finish_if_empty() {
  std::lock_guard lock(mu_);
  if (holds_ > 0) return false;
  if (std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.taken; })) return false;
  // connected_ stays false here, so a later hold() or join() answers failed.
  finished_ = true;
  return true;
}

bool DialQueue::finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

bool DialQueue::held() {
  std::lock_guard lock(mu_);
  return holds_ > 0;
}

void DialQueue::finish(bool connected) {
  std::lock_guard lock(mu_);
  finished_ = true;
  connected_ = connected;
}

}  // namespace libp2p::swarm
