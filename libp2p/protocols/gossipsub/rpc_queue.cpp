#include "libp2p/protocols/gossipsub/rpc_queue.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::gossipsub {

RpcQueue::RpcQueue(boost::asio::any_io_executor executor, size_t capacity, size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes), wakeup_(std::move(executor), 1) {}

void RpcQueue::evict_oldest_payload() {
  auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.payload; });
  if (oldest == items_.end()) return;
  payload_bytes_ -= oldest->rpc->size();
  --payload_count_;
  ++evicted_;
  items_.erase(oldest);
}

bool RpcQueue::push(SharedRpc rpc, bool payload) {
  if (!rpc) return false;
  const size_t size = rpc->size();
  {
    std::lock_guard lock(mutex_);
    if (closed_ || size > max_bytes_) return false;
    if (payload) {
      if (payload_count_ >= capacity_) return false;
      while (payload_bytes_ + size > max_bytes_) evict_oldest_payload();
      payload_bytes_ += size;
      ++payload_count_;
    } else {
      if (items_.size() >= 2 * capacity_ || control_bytes_ + size > max_bytes_) return false;
      control_bytes_ += size;
    }
    items_.push_back({std::move(rpc), payload});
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
  if (item.payload) {
    --payload_count_;
    payload_bytes_ -= item.rpc->size();
  } else {
    control_bytes_ -= item.rpc->size();
  }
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
    payload_bytes_ = 0;
    control_bytes_ = 0;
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

size_t RpcQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return payload_bytes_ + control_bytes_;
}

size_t RpcQueue::take_evicted() {
  std::lock_guard lock(mutex_);
  return std::exchange(evicted_, 0);
}

}  // namespace libp2p::gossipsub
