#pragma once
// Native events for the browser tests: every subscriber (one open event stream each) gets
// its own queue, so a slow or gone reader never blocks the command that emits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/native/commands/event_sink.hpp"

namespace vorsel::desktop::harness {

class EventHub : public EventSink {
 public:
  class Subscription {
   public:
    // The next event's line (the JSON text {"event":..., "payload":...}), or none after
    // `timeout` or once the hub is closed.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  // A reader that does not keep up loses the oldest events beyond this many.
  static constexpr std::size_t kMaxQueued = 10'000;

  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
};

}  // namespace vorsel::desktop::harness
