#pragma once
// The engine's network for the streaming server: the node's command client and the chunk
// waiter map of the StreamingContext. A provider that passed the connection and identify
// checks is asked without them from then on (checked_peer_steps.hpp), as a stream asks the
// same providers chunk after chunk.

#include <memory>

#include "engine/src/chunk_protocol/checked_peer_steps.hpp"
#include "engine/src/streaming/streaming_network.hpp"
#include "engine/src/streaming/streaming_server.hpp"

namespace vorsel::streaming {

class DhtStreamingNetwork final : public StreamingNetwork {
 public:
  explicit DhtStreamingNetwork(std::shared_ptr<const StreamingContext> context)
      : context_(std::move(context)) {}

  boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> get_record(std::string key) override;
  boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(
      std::string chunk_id) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(libp2p::PeerId peer, std::string chunk_id,
                                                              std::uint32_t attempts) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(
      std::string chunk_id, std::chrono::milliseconds wait) override;

 private:
  std::shared_ptr<const StreamingContext> context_;
  CheckedPeers checked_;
};

}  // namespace vorsel::streaming
