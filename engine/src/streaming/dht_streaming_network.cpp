#include "engine/src/streaming/dht_streaming_network.hpp"

namespace vorsel::streaming {

boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> DhtStreamingNetwork::get_record(
    std::string key) {
  DhtClient client = context_->dht;
  co_return co_await client.get(std::move(key));
}

boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> DhtStreamingNetwork::find_providers(
    std::string chunk_id) {
  DhtClient client = context_->dht;
  co_return co_await client.find_providers(std::move(chunk_id));
}

boost::asio::awaitable<Result<libp2p::Bytes>> DhtStreamingNetwork::request_chunk(
    libp2p::PeerId peer, std::string chunk_id, std::uint32_t attempts) {
  ClientRequestSteps<DhtClient> node(context_->dht);
  CheckedPeerSteps steps(node, checked_);
  // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
  ChunkRequest request{std::move(chunk_id)};
  auto bytes = co_await request_chunk_with_retry(steps, std::move(peer), std::move(request), attempts);
  co_return bytes;
}

boost::asio::awaitable<Result<libp2p::Bytes>> DhtStreamingNetwork::fetch_over_gossip(
    std::string chunk_id, std::chrono::milliseconds wait) {
  if (!context_->waiters) co_return fail("chunk waiter map missing");
  // The waiter map reports a wait that ended without an answer with Errc::timeout; the
  // server names it in its own words (fetch_chunk), so nothing is translated here.
  co_return co_await context_->waiters->fetch_over_gossip(context_->dht, context_->peer_id, std::move(chunk_id),
                                                          wait);
}

}  // namespace vorsel::streaming
