/*
 * Fans each emitted event out as one line of JSON to a queue per subscriber, where next() waits
 * for it. Where both locks are needed, the hub's is taken before the subscription's, and new code
 * must keep that order.
 */
#include "apps/desktop/native/harness/event_hub.hpp"

#include <algorithm>

namespace vorsel::desktop::harness {

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // The queue decides, not closed_, so lines still queued at close are handed out first.
  if (queue_.empty()) return std::nullopt;
  std::string line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

void EventHub::emit(std::string_view event, nlohmann::ordered_json payload) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["event"] = std::string(event);
  message["payload"] = std::move(payload);
  // Serialized once, before locking; invalid UTF-8 is replaced instead of throwing into the
  // emitting command.
  const std::string line = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) {
    std::lock_guard slock(s->mutex_);
    // At 10,000 waiting lines the oldest goes, so the size stays at 10,000.
    if (s->queue_.size() >= kMaxQueued) s->queue_.pop_front();
    s->queue_.push_back(line);
    s->ready_.notify_one();
  }
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) {
    std::lock_guard slock(s->mutex_);
    s->closed_ = true;
    s->ready_.notify_all();
  }
}

}  // namespace vorsel::desktop::harness
