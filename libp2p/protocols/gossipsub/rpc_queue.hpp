#pragma once
// The bounded queue of encoded RPCs between the router and the writer of one connection.
// Publishes and forwards are refused once `capacity` of them wait, so a slow peer cannot
// grow our memory. Control traffic (subscriptions, GRAFT/PRUNE, gossip) has a reserve of
// the same size on top, so it still gets through when payload fills the queue; a peer
// that reads nothing at all eventually loses that too. Safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::gossipsub {

class RpcQueue {
 public:
  RpcQueue(boost::asio::any_io_executor executor, size_t capacity);

  // False when closed or full (payload: `capacity` waiting; anything: twice that).
  bool push_control(Bytes rpc);
  bool try_push(Bytes rpc);

  std::optional<Bytes> try_pop();
  // Waits for the next RPC; nullopt once closed and drained of nothing more.
  awaitable<std::optional<Bytes>> pop();

  // Wakes the reader; what is still queued is dropped.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  struct Item {
    Bytes rpc;
    bool payload;
  };
  bool push(Bytes rpc, bool payload);

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  size_t payload_count_ = 0;
  size_t capacity_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup_;
};

}  // namespace libp2p::gossipsub
