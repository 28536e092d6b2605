#pragma once
// Keys remembered for a fixed time, at most `capacity` of them (the oldest go first when
// more come): the bounded memory behind the gossip loop's per-request rules, which peers
// can fill with keys of their choosing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace vorsel {

class RecentKeys {
 public:
  using Clock = std::chrono::steady_clock;

  RecentKeys(std::chrono::milliseconds ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}

  // True when the key was not held (it is held from now on, for the whole ttl).
  bool insert(const std::string& key, Clock::time_point now);
  bool contains(const std::string& key, Clock::time_point now);
  void erase(const std::string& key) { expiry_.erase(key); }
  std::size_t size() const noexcept { return expiry_.size(); }

 private:
  void expire(Clock::time_point now);

  std::chrono::milliseconds ttl_;
  std::size_t capacity_;
  std::unordered_map<std::string, Clock::time_point> expiry_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // insertion order = expiry order
};

}  // namespace vorsel
