#pragma once
// Announced files waiting to be added to the local keyword index, and the task that adds
// them one at a time. Indexing writes a file per title token; done here instead of on the
// gossip receive loop, it never holds up the chunk answers that loop delivers. The queue is
// bounded: an entry that finds it full is refused (the caller logs it).

#include <cstddef>
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "engine/src/lib/gossip/engine_state_view.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

class FileIndexQueue {
 public:
  // Starts the indexing task on a strand of `executor`. Each entry is added under the
  // data directory that `with_state` names at that moment (none: the entry is dropped); the
  // state lock is taken only to read it.
  FileIndexQueue(boost::asio::any_io_executor executor, WithEngineState with_state, std::size_t capacity);
  // Ends the task once the entries already waiting are indexed. Without it the task lives
  // as long as the run-time (the queue's end does not touch a run-time that shuts down).
  void finish();

  bool try_add(SearchEntry entry);

 private:
  // An empty item ends the task.
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<SearchEntry>)>;
  struct Shared {
    Shared(boost::asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity + 1) {}
    Channel channel;  // one more than the capacity: room for the end
    std::atomic<std::size_t> waiting{0};
  };
  std::shared_ptr<Shared> shared_;
  std::size_t capacity_;
};

}  // namespace vorsel
