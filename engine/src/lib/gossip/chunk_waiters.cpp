#include "engine/src/lib/gossip/chunk_waiters.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel {
namespace {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One registered fetch. Its fields are guarded by the map's mutex; `wake` only tells the
// waiting coroutine to look.
struct Waiter {
  std::shared_ptr<Wake> wake;
  std::optional<libp2p::Bytes> bytes;
  std::optional<std::string> last_error;
};

// What an answer means for its waiters: the chunk's bytes, or the text of an answer that
// does not give them. Bytes that are not the named chunk count as such an answer: a peer
// sending garbage must not end the wait for an honest one. The peer's reason is escaped and
// cut here, where it is kept, since it ends up in log lines and in the error the user sees.
Result<libp2p::Bytes> answer_result(const ChunkResp& answer) {
  if (!answer.ok) return fail(answer.err ? log::escape(*answer.err) : std::string("unknown"));
  if (!answer.data_b64) return fail("missing data_b64");
  auto bytes = base64::decode(*answer.data_b64);
  if (!bytes) return fail("base64 decode error: " + bytes.error().message());
  if (blake3::digest_hex(*bytes) != answer.chunk) return fail("hash mismatch");
  return bytes;
}

}  // namespace

struct ChunkWaiters::Impl {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> by_chunk;

  void remove(const std::string& chunk_id, const std::shared_ptr<Waiter>& w) {
    auto it = by_chunk.find(chunk_id);
    if (it == by_chunk.end()) return;
    std::erase(it->second, w);
    if (it->second.empty()) by_chunk.erase(it);
  }
};

ChunkWaiters::ChunkWaiters() : impl_(std::make_shared<Impl>()) {}
ChunkWaiters::~ChunkWaiters() = default;

boost::asio::awaitable<Result<libp2p::Bytes>> ChunkWaiters::fetch_over_gossip(DhtClient client,
                                                                              std::string own_peer_id,
                                                                              std::string chunk_id,
                                                                              std::chrono::milliseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  std::string timeout_text = "chunk fetch timeout (" + std::to_string(secs) + "s)";
  co_return co_await fetch_over_gossip(std::move(client), std::move(own_peer_id), std::move(chunk_id), wait,
                                       std::move(timeout_text));
}

boost::asio::awaitable<Result<libp2p::Bytes>> ChunkWaiters::fetch_over_gossip(DhtClient client,
                                                                              std::string own_peer_id,
                                                                              std::string chunk_id,
                                                                              std::chrono::milliseconds wait,
                                                                              std::string timeout_text) {
  auto impl = impl_;
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->wake = std::make_shared<Wake>(ex, 1);
  {
    // Registered before the request goes out, so an immediate answer is not missed.
    std::lock_guard lock(impl->mutex);
    impl->by_chunk[chunk_id].push_back(w);
  }

  const std::string request = wire_msg_to_json(ChunkReq{own_peer_id, chunk_id});
  libp2p::Bytes payload(request.begin(), request.end());
  auto published = co_await client.pubsub_publish(std::string(kTopicChunkReq), std::move(payload));
  if (!published) {
    std::lock_guard lock(impl->mutex);
    impl->remove(chunk_id, w);
    co_return std::unexpected(std::move(published).error());
  }

  boost::asio::steady_timer timer(ex, wait);
  timer.async_wait([wake = w->wake](const boost::system::error_code& ec) {
    if (!ec) wake->cancel();
  });
  (void)co_await w->wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  timer.cancel();

  std::lock_guard lock(impl->mutex);
  // A waiter that gives up leaves the list, so negative answers that never settle a chunk
  // cannot make the map grow without bound.
  impl->remove(chunk_id, w);
  if (w->bytes) co_return std::move(*w->bytes);
  if (w->last_error) co_return fail(*w->last_error);
  co_return libp2p::fail(libp2p::Errc::timeout, std::move(timeout_text));
}

boost::asio::awaitable<void> ChunkWaiters::deliver(const ChunkResp& answer) {
  deliver_now(answer);
  co_return;
}

void ChunkWaiters::deliver_now(const ChunkResp& answer) {
  {
    // Answers nobody waits for are dropped before they cost a decode and a digest.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->by_chunk.contains(answer.chunk)) return;
  }
  auto result = answer_result(answer);
  std::vector<std::shared_ptr<Waiter>> settled;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->by_chunk.find(answer.chunk);
    if (it == impl_->by_chunk.end()) return;
    if (!result) {
      // A peer without the chunk must not end the others' chance to answer.
      for (auto& w : it->second) w->last_error = result.error().message();
      return;
    }
    settled = std::move(it->second);
    impl_->by_chunk.erase(it);
    for (auto& w : settled) w->bytes = *result;
  }
  for (auto& w : settled) w->wake->try_send(boost::system::error_code{});
}

std::size_t ChunkWaiters::waiting(std::string_view chunk_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_chunk.find(std::string(chunk_id));
  return it == impl_->by_chunk.end() ? 0 : it->second.size();
}

}  // namespace vorsel
