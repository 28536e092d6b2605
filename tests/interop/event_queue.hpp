#pragma once
// Messages from a peer, queued by the thread that receives them until a test takes the one
// it waits for. Messages a test does not ask for stay queued, so no wait can miss one
// that arrived early.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace interop {

template <class T>
class EventQueue {
 public:
  void push(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  // Nothing more will be pushed; waits end as soon as nothing queued matches.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Takes the first queued or future item that `match` accepts, waiting at most `limit`.
  std::optional<T> take(const std::function<bool(const T&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (match(*it)) {
          T found = std::move(*it);
          items_.erase(it);
          return found;
        }
      }
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      cv_.wait_until(lock, deadline);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace interop
