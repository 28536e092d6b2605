#pragma once
// Everyone waiting for a chunk over gossip, by chunk id. Fetches register here, publish a
// request on the chunk request topic and wait; the gossip receive loop delivers answers
// addressed to this node. A positive answer settles every waiter of the chunk; a negative
// one is kept as the waiter's last error while its wait lasts.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/error.hpp"
#include "engine/src/lib/wire_messages.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel {

class ChunkWaiters {
 public:
  ChunkWaiters();
  ~ChunkWaiters();

  // Registers, publishes ChunkReq{from: own_peer_id, chunk: chunk_id} on the request topic
  // and waits up to `wait` for an answer addressed to this node. The bytes are not verified
  // here; callers check them against the id. Must run on the engine's run-time.
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(DhtClient client,
                                                                  std::string own_peer_id,
                                                                  std::string chunk_id,
                                                                  std::chrono::milliseconds wait);

  // The receive loop's side: an answer whose `to` is this node.
  boost::asio::awaitable<void> deliver(const ChunkResp& answer);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorsel
