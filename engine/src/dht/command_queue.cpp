/*
 * Wraps a bounded channel that client copies put commands into, and reports a closed channel to
 * the sender as false.
 */
#include "engine/src/dht/command_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorsel {

CommandQueue::CommandQueue(boost::asio::any_io_executor executor, std::size_t capacity)
    : ch_(std::make_shared<Channel>(std::move(executor), capacity)) {}

CommandQueue::~CommandQueue() { ch_->close(); }

boost::asio::awaitable<bool> CommandQueue::send(NetCmd cmd) {
  if (!ch_->is_open()) co_return false;
  // as_tuple hands a failed send back as an error code instead of an exception, which becomes the
  // false.
  auto [ec] = co_await ch_->async_send(boost::system::error_code{}, std::move(cmd),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

void CommandQueue::close() { ch_->close(); }

bool CommandQueue::is_open() const { return ch_->is_open(); }

}  // namespace vorsel
