/*
 * Queues encoded RPCs for a writer coroutine, bounded by count and bytes, dropping the oldest
 * payload for room but never evicting control. Bytes count as payload, control or being written,
 * and are charged to the shared budget if there is one. push signals the reader after adding;
 * try_pop and pop give the bytes back at once, while those from pop_batch stay charged until
 * release.
 */
#include "libp2p/protocols/gossipsub/rpc_queue.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::gossipsub {

namespace {

// Control keeps this fraction of a peer's bound for itself.
constexpr size_t kControlReserveDivisor = 8;

}  // namespace

// With max_bytes 800, payload may use 700 and the last 100 stay free for control. The wakeup
// channel buffers one signal.
RpcQueue::RpcQueue(boost::asio::any_io_executor executor, size_t capacity, size_t max_bytes,
                   std::shared_ptr<SendBudget> budget)
    : capacity_(capacity),
      max_bytes_(max_bytes),
      payload_room_(max_bytes - max_bytes / kControlReserveDivisor),
      budget_(std::move(budget)),
      wakeup_(std::move(executor), 1) {}

// Gives back what is still charged, such as a batch taken but never released, since the budget can
// outlive this queue.
RpcQueue::~RpcQueue() { uncount(held()); }

void RpcQueue::uncount(size_t bytes) {
  if (budget_ && bytes) budget_->sub(bytes);
}

// The caller must hold mutex_. Control items ahead of the payload are skipped and keep their
// place.
bool RpcQueue::evict_oldest_payload() {
  auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.payload; });
  if (oldest == items_.end()) return false;
  const size_t size = oldest->rpc->size();
  payload_bytes_ -= size;
  --payload_count_;
  ++evicted_;
  items_.erase(oldest);
  uncount(size);
  return true;
}

bool RpcQueue::push(SharedRpc rpc, bool payload) {
  if (!rpc) return false;
  const size_t size = rpc->size();
  {
    std::lock_guard lock(mutex_);
    // Nothing is dropped for what could not fit even then.
    if (closed_ || control_bytes_ + writing_ + size > max_bytes_) return false;
    if (payload) {
      // Too many waiting payloads means refusal, not eviction; only a shortage of bytes drops
      // older ones.
      if (payload_count_ >= capacity_ || size > payload_room_) return false;
      // With a payload room of 700 and 650 bytes waiting, a 100-byte RPC evicts until at most 600
      // remain.
      while (payload_bytes_ + size > payload_room_ || held() + size > max_bytes_)
        if (!evict_oldest_payload()) return false;
    } else {
      // Control is counted apart from payload, so a full payload queue does not block it.
      if (items_.size() - payload_count_ >= capacity_) return false;
      while (held() + size > max_bytes_)
        if (!evict_oldest_payload()) return false;
    }
    if (budget_) {
      // The router makes room at the expense of the peers that hold most; what is left to
      // give is this peer's own oldest payload.
      while (!budget_->has_room(size))
        if (!evict_oldest_payload()) return false;
      budget_->add(size);
    }
    if (payload) {
      payload_bytes_ += size;
      ++payload_count_;
    } else {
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

RpcQueue::Item RpcQueue::pop_front() {
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.payload) {
    --payload_count_;
    payload_bytes_ -= item.rpc->size();
  } else {
    control_bytes_ -= item.rpc->size();
  }
  return item;
}

SharedRpc RpcQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (closed_ || items_.empty()) return nullptr;
  Item item = pop_front();
  uncount(item.rpc->size());
  return std::move(item.rpc);
}

awaitable<SharedRpc> RpcQueue::pop() {
  for (;;) {
    if (auto item = try_pop()) co_return item;
    // try_pop returns null both when empty and when closed; this tells the two apart.
    if (closed()) co_return nullptr;
    co_await wakeup_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

awaitable<RpcQueue::Taken> RpcQueue::pop_batch(size_t limit) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Taken{};
      if (!items_.empty()) {
        Taken taken;
        // The first RPC is taken whatever its size, and the limit is tested before each further
        // one: with limit 100, two 60-byte RPCs go out together as 120 bytes.
        while (!items_.empty() && (taken.rpcs.empty() || taken.bytes < limit)) {
          Item item = pop_front();
          // The bytes move from waiting to writing without being uncounted, so RPCs in flight
          // still limit what push accepts.
          writing_ += item.rpc->size();
          taken.bytes += item.rpc->size();
          taken.rpcs.push_back(std::move(item.rpc));
        }
        co_return taken;
      }
    }
    // A signal sent between the unlock and this wait stays buffered, so it is not lost; a stale
    // one only costs another pass.
    co_await wakeup_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void RpcQueue::release(size_t bytes) {
  std::lock_guard lock(mutex_);
  // The clamp keeps writing_ from wrapping below zero and the budget from getting back more than
  // was charged.
  bytes = std::min(bytes, writing_);
  writing_ -= bytes;
  uncount(bytes);
}

bool RpcQueue::drop_oldest_payload() {
  std::lock_guard lock(mutex_);
  return evict_oldest_payload();
}

void RpcQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Bytes being written are left out here; release or the destructor returns them.
    uncount(payload_bytes_ + control_bytes_);
    items_.clear();
    payload_count_ = 0;
    payload_bytes_ = 0;
    control_bytes_ = 0;
  }
  // Wakes a waiting reader so that it sees closed_ and finishes.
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
  return held();
}

size_t RpcQueue::payload_bytes() const {
  std::lock_guard lock(mutex_);
  return payload_bytes_;
}

size_t RpcQueue::take_evicted() {
  std::lock_guard lock(mutex_);
  // Reading resets the counter, so each eviction is reported once.
  return std::exchange(evicted_, 0);
}

}  // namespace libp2p::gossipsub
