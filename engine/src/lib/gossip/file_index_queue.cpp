#include "engine/src/lib/gossip/file_index_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/content_store.hpp"

namespace vorsel {
namespace {

template <class Shared>
boost::asio::awaitable<void> index_entries(std::shared_ptr<Shared> shared, WithEngineState with_state) {
  for (;;) {
    auto [ec, entry] = co_await shared->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !entry) co_return;
    --shared->waiting;
    std::optional<std::filesystem::path> data_dir;
    with_state([&](const EngineStateView& state) { data_dir = state.data_dir; });
    // The index has a lock of its own; the state lock is not held for the file work.
    if (data_dir) (void)index_add(*data_dir / "index", *entry);
  }
}

}  // namespace

FileIndexQueue::FileIndexQueue(boost::asio::any_io_executor executor, WithEngineState with_state, std::size_t capacity)
    : shared_(std::make_shared<Shared>(boost::asio::make_strand(executor), capacity)), capacity_(capacity) {
  boost::asio::co_spawn(shared_->channel.get_executor(), index_entries(shared_, std::move(with_state)),
                        boost::asio::detached);
}

void FileIndexQueue::finish() {
  if (!shared_->channel.try_send(boost::system::error_code{}, std::nullopt)) shared_->channel.close();
}

bool FileIndexQueue::try_add(SearchEntry entry) {
  // Only the receive loop adds, so the count cannot pass the capacity between test and send.
  if (shared_->waiting.load() >= capacity_) return false;
  ++shared_->waiting;
  if (shared_->channel.try_send(boost::system::error_code{}, std::move(entry))) return true;
  --shared_->waiting;
  return false;
}

}  // namespace vorsel
