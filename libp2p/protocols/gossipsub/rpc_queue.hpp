#pragma once
// The bounded queue of encoded RPCs between the router and the writer of one connection.
// What it holds for its peer, waiting or taken by the writer and not yet written, stays
// within `max_bytes`. Payload (publishes and forwards) is bounded twice: by count, where a
// new one is refused once `capacity` of them wait, and by bytes, where the oldest waiting
// payload is dropped to make room once payload would pass all but an eighth of `max_bytes`:
// a peer that reads slowly gets the freshest messages. The eighth is control's reserve
// (subscriptions, GRAFT/PRUNE, gossip): control takes the room of waiting payload when it
// needs it, so it still gets through; a peer that reads nothing at all eventually loses that
// too. With a SendBudget the queue also counts into the bound over all peers and refuses
// what would pass it. Safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/gossipsub/send_budget.hpp"

namespace libp2p::gossipsub {

// One encoded RPC, shared by the queues of every peer it goes to.
using SharedRpc = std::shared_ptr<const Bytes>;

class RpcQueue {
 public:
  RpcQueue(boost::asio::any_io_executor executor, size_t capacity, size_t max_bytes,
           std::shared_ptr<SendBudget> budget = nullptr);
  ~RpcQueue();

  // False when closed or refused: payload when `capacity` wait or it alone exceeds payload's
  // room; control when `capacity` of it wait; either when the peer's or the shared bound
  // would be passed even after dropping waiting payload.
  bool push_control(SharedRpc rpc);
  bool try_push(SharedRpc rpc);
  bool push_control(Bytes rpc) { return push_control(std::make_shared<const Bytes>(std::move(rpc))); }
  bool try_push(Bytes rpc) { return try_push(std::make_shared<const Bytes>(std::move(rpc))); }

  // Null when nothing waits.
  SharedRpc try_pop();
  // Waits for the next RPC; null once closed.
  awaitable<SharedRpc> pop();

  // What a writer takes for one write. Its `bytes` stay counted until release(bytes).
  struct Taken {
    std::vector<SharedRpc> rpcs;
    size_t bytes = 0;
  };
  // Waits for RPCs and takes what waits, up to about `limit` bytes (at least one RPC); none
  // once closed.
  awaitable<Taken> pop_batch(size_t limit);
  // The writer is done with `bytes` it took (written, or given up).
  void release(size_t bytes);

  // Drops the oldest waiting payload (for the shared bound); false when none waits.
  bool drop_oldest_payload();

  // Wakes the reader; what is still queued is dropped.
  void close();
  bool closed() const;
  size_t size() const;
  // Bytes held for the peer: every RPC waiting, payload and control, and what the writer
  // took and has not released.
  size_t bytes() const;
  size_t payload_bytes() const;
  // Payload RPCs dropped to make room since the last call.
  size_t take_evicted();

 private:
  struct Item {
    SharedRpc rpc;
    bool payload;
  };
  bool push(SharedRpc rpc, bool payload);
  bool evict_oldest_payload();  // with the lock held
  size_t held() const { return payload_bytes_ + control_bytes_ + writing_; }
  Item pop_front();             // with the lock held, items_ not empty
  void uncount(size_t bytes);   // from the shared bound

  mutable std::mutex mutex_;
  std::list<Item> items_;  // not a deque: an empty one still holds a block, and idle peers queue nothing
  size_t payload_count_ = 0;
  size_t payload_bytes_ = 0;
  size_t control_bytes_ = 0;
  size_t writing_ = 0;  // taken by the writer, not yet released
  size_t evicted_ = 0;
  size_t capacity_;
  size_t max_bytes_;
  size_t payload_room_;  // all but control's reserve
  std::shared_ptr<SendBudget> budget_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup_;
};

}  // namespace libp2p::gossipsub
