#include "engine/src/streaming/node_network.hpp"

#include "engine/src/chunk_protocol/chunk_retry.hpp"

namespace vorsel::streaming {

boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> NodeNetwork::get_record(std::string key) {
  DhtClient client = dht_;
  co_return co_await client.get(std::move(key));
}

boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> NodeNetwork::find_providers(std::string chunk_id) {
  DhtClient client = dht_;
  co_return co_await client.find_providers(std::move(chunk_id));
}

boost::asio::awaitable<Result<libp2p::Bytes>> NodeNetwork::request_chunk(libp2p::PeerId peer, std::string chunk_id,
                                                                         std::uint32_t attempts) {
  ClientRequestSteps<DhtClient> node(dht_);
  CheckedPeerSteps steps(node, checked_);
  // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
  ChunkRequest request{std::move(chunk_id)};
  auto bytes = co_await request_chunk_with_retry(steps, std::move(peer), std::move(request), attempts);
  co_return bytes;
}

boost::asio::awaitable<Result<libp2p::Bytes>> NodeNetwork::fetch_over_gossip(std::string chunk_id,
                                                                             std::chrono::milliseconds wait) {
  if (!waiters_) co_return fail("chunk waiter map missing");
  // A wait that ended without an answer comes back with Errc::timeout; each caller names it
  // in its own words (chunk_road.hpp).
  co_return co_await waiters_->fetch_over_gossip(dht_, own_peer_id_, std::move(chunk_id), wait);
}

}  // namespace vorsel::streaming
