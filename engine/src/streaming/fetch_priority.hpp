#pragma once
// A chunk that a client is waiting on goes before the chunks fetched ahead of need. While a
// range's first part is being fetched from the network, fetches ahead of need (the parts
// after a range's first, the read-ahead after a range) hold back their own network
// requests, for a bounded time, so that the waited-on request does not queue behind theirs
// at a provider nor share the connection with their answers. Fetches already under way go on.

#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "engine/src/streaming/streaming_counters.hpp"

namespace vorsel::streaming {

class FetchPriority {
 public:
  // Counts a waited-on fetch as under way while it lives.
  class Waited {
   public:
    explicit Waited(FetchPriority* priority) : priority_(priority) {
      if (priority_) priority_->waited_.fetch_add(1);
    }
    ~Waited() {
      if (priority_) priority_->waited_.fetch_sub(1);
    }
    Waited(const Waited&) = delete;
    Waited& operator=(const Waited&) = delete;

   private:
    FetchPriority* priority_;
  };

  // Returns once no waited-on fetch is under way, or after `longest` at most. Counted in
  // `counters` (ahead_fetches_held) when it had to hold.
  boost::asio::awaitable<void> ahead_turn(std::chrono::milliseconds longest, StreamingCounters* counters);

  bool waited_under_way() const { return waited_.load() > 0; }

 private:
  std::atomic<int> waited_{0};
};

}  // namespace vorsel::streaming
