#pragma once
// The node's network for chunks and records: its command client and the engine's chunk
// waiter map. The download and the streaming server both reach the network through it. A
// provider that passed the connection and identify checks is asked without them from then
// on (checked_peer_steps.hpp), as a file's chunks are asked of the same providers in turn.

#include <memory>
#include <string>

#include "engine/src/chunk_protocol/checked_peer_steps.hpp"
#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/streaming/streaming_network.hpp"

namespace vorsel::streaming {

class NodeNetwork final : public StreamingNetwork {
 public:
  NodeNetwork(DhtClient dht, std::shared_ptr<ChunkWaiters> waiters, std::string own_peer_id)
      : dht_(std::move(dht)), waiters_(std::move(waiters)), own_peer_id_(std::move(own_peer_id)) {}

  boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> get_record(std::string key) override;
  boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(libp2p::PeerId peer, std::string chunk_id,
                                                              std::uint32_t attempts) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(std::string chunk_id,
                                                                  std::chrono::milliseconds wait) override;

 private:
  DhtClient dht_;
  std::shared_ptr<ChunkWaiters> waiters_;
  std::string own_peer_id_;
  CheckedPeers checked_;
};

}  // namespace vorsel::streaming
