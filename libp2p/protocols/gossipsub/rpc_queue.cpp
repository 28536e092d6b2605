#include "libp2p/protocols/gossipsub/rpc_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::gossipsub {

RpcQueue::RpcQueue(boost::asio::any_io_executor executor, size_t capacity)
    : capacity_(capacity), wakeup_(std::move(executor), 1) {}

bool RpcQueue::push(SharedRpc rpc, bool payload) {
  if (!rpc) return false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (payload && payload_count_ >= capacity_) return false;
    if (items_.size() >= 2 * capacity_) return false;
    items_.push_back({std::move(rpc), payload});
    if (payload) ++payload_count_;
  }
  // One pending signal is enough: the reader drains everything before waiting again.
  wakeup_.try_send(boost::system::error_code{});
  return true;
}

bool RpcQueue::push_control(SharedRpc rpc) { return push(std::move(rpc), false); }
bool RpcQueue::try_push(SharedRpc rpc) { return push(std::move(rpc), true); }

SharedRpc RpcQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (closed_ || items_.empty()) return nullptr;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.payload) --payload_count_;
  return std::move(item.rpc);
}

awaitable<SharedRpc> RpcQueue::pop() {
  for (;;) {
    if (auto item = try_pop()) co_return item;
    if (closed()) co_return nullptr;
    co_await wakeup_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void RpcQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    payload_count_ = 0;
  }
  wakeup_.try_send(boost::system::error_code{});
}

bool RpcQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t RpcQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace libp2p::gossipsub
