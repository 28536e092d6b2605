#pragma once
// Everyone waiting for a chunk over gossip, by chunk id. Fetches register here, publish a
// request on the chunk request topic and wait; the gossip receive loop delivers answers
// addressed to this node. A positive answer whose bytes have the chunk's BLAKE3 digest settles
// every waiter of the chunk; any other answer is kept as the waiter's last error while its
// wait lasts, so one peer lacking the chunk (or lying about it) cannot defeat the fetch. A
// wait that ends without a good answer fails with the last other answer's text ("chunk not
// found", "unknown", "missing data_b64", "base64 decode error: ...", "hash mismatch") if one
// came, else with the time-out text (Errc::timeout). A peer's own reason is kept escaped and
// cut as log::escape does (at most 256 bytes of it).
// A failed publish of the request is returned unchanged. A waiter that gives up leaves the
// map. Thread-safe: fetches and the receive loop may run on any threads.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
  // and waits up to `wait` for an answer addressed to this node whose bytes match the id.
  // Must run on the engine's run-time.
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(DhtClient client,
                                                                  std::string own_peer_id,
                                                                  std::string chunk_id,
                                                                  std::chrono::milliseconds wait);
  // As above, with the caller's own time-out text (e.g. "gossipsub: chunk fetch timeout (30s)");
  // the other form uses "chunk fetch timeout ({wait in seconds}s)".
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(DhtClient client,
                                                                  std::string own_peer_id,
                                                                  std::string chunk_id,
                                                                  std::chrono::milliseconds wait,
                                                                  std::string timeout_text);

  // The receive loop's side: an answer whose `to` is this node.
  boost::asio::awaitable<void> deliver(const ChunkResp& answer);
  void deliver_now(const ChunkResp& answer);  // the same, from plain code

  // How many fetches wait for a chunk (for tests and diagnostics).
  std::size_t waiting(std::string_view chunk_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorsel
