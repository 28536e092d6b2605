#pragma once
// The bounded queue of encoded RPCs between the router and the writer of one connection.
// Payload (publishes and forwards) is bounded twice: by count, where a new one is refused
// once `capacity` of them wait, and by bytes, where the oldest waiting payload is dropped to
// make room for a new one once `max_bytes` would be passed: a peer that reads slowly gets
// the freshest messages, and one that never reads pins at most `max_bytes` of them. Control
// traffic (subscriptions, GRAFT/PRUNE, gossip) has a reserve of the same size on top (count
// and bytes), so it still gets through when payload fills the queue; a peer that reads
// nothing at all eventually loses that too. Safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::gossipsub {

// One encoded RPC, shared by the queues of every peer it goes to.
using SharedRpc = std::shared_ptr<const Bytes>;

class RpcQueue {
 public:
  RpcQueue(boost::asio::any_io_executor executor, size_t capacity, size_t max_bytes);

  // False when closed or refused: payload when `capacity` wait or it alone exceeds
  // `max_bytes`; control when its reserve (count or bytes) is used up.
  bool push_control(SharedRpc rpc);
  bool try_push(SharedRpc rpc);
  bool push_control(Bytes rpc) { return push_control(std::make_shared<const Bytes>(std::move(rpc))); }
  bool try_push(Bytes rpc) { return try_push(std::make_shared<const Bytes>(std::move(rpc))); }

  // Null when nothing waits.
  SharedRpc try_pop();
  // Waits for the next RPC; null once closed.
  awaitable<SharedRpc> pop();

  // Wakes the reader; what is still queued is dropped.
  void close();
  bool closed() const;
  size_t size() const;
  // Bytes of every RPC waiting, payload and control.
  size_t bytes() const;
  // Payload RPCs dropped to make room since the last call.
  size_t take_evicted();

 private:
  struct Item {
    SharedRpc rpc;
    bool payload;
  };
  bool push(SharedRpc rpc, bool payload);
  void evict_oldest_payload();

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  size_t payload_count_ = 0;
  size_t payload_bytes_ = 0;
  size_t control_bytes_ = 0;
  size_t evicted_ = 0;
  size_t capacity_;
  size_t max_bytes_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup_;
};

}  // namespace libp2p::gossipsub
