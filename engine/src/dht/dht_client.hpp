#pragma once
// The node's command client: the only way from the rest of the engine into the network.
// Every operation puts one command on the node's queue (64 entries) and awaits its reply.
// Copies share the one queue. Callers await these on the engine's run-time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

class CommandQueue;  // the event loop's queue of NetCmd, defined with the event loop

class DhtClient {
 public:
  DhtClient() = default;  // unusable until given a queue; operations fail "network loop closed"
  explicit DhtClient(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

  boost::asio::awaitable<Result<void>> put(std::string key, libp2p::Bytes value);
  boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> get(std::string key);
  boost::asio::awaitable<Result<void>> pubsub_publish(std::string topic, libp2p::Bytes data);
  boost::asio::awaitable<Result<void>> announce_provider(std::string chunk_id);
  boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id);

  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(libp2p::PeerId peer, ChunkRequest request);
  boost::asio::awaitable<Result<void>> ensure_connected(libp2p::PeerId peer);
  boost::asio::awaitable<Result<void>> wait_for_identify(libp2p::PeerId peer, std::uint64_t secs);
  // Attempts with connect, identify wait, request and linear back-off; the caller verifies
  // the bytes against the chunk id.
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk_with_retry(libp2p::PeerId peer,
                                                                         ChunkRequest request,
                                                                         std::uint32_t limit);

  // How many peers the node has a connection to at this moment.
  boost::asio::awaitable<Result<std::size_t>> connected_peer_count();

  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

}  // namespace vorsel
