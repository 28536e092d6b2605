/*
 * Turns client calls into commands on the node's queue and waits for the answers. A method wraps
 * its arguments and a fresh one-shot reply sender in a NetCmd, call() or call_for() sends it, and
 * the event loop later answers through that sender. A wait can fail here in three ways, with a
 * text for each: the queue is closed, the loop drops the sender unanswered, or, where there is a
 * limit, the time runs out. The retrying chunk request is built from the other methods and queues
 * no command of its own.
 */
#include "engine/src/dht/dht_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_retry.hpp"
#include "engine/src/dht/command_queue.hpp"

namespace vorsel {
namespace {

using boost::asio::awaitable;

// The error texts of one operation: `closed` when the queue is missing or refuses the command,
// `dropped` when the reply sender goes away unused.
struct Texts {
  std::string_view closed;
  std::string_view dropped;
};

constexpr Texts kRecordTexts{"network loop closed", "network loop dropped"};
constexpr std::chrono::seconds kEnsureConnectedLimit{15};

// Seconds from a caller, kept within what a timer can hold.
std::chrono::steady_clock::duration identify_limit(std::uint64_t secs) {
  // A hundred years is 3,153,600,000 s, about 3.2e18 ns, which still fits a signed 64-bit count of
  // nanoseconds (about 9.2e18); the largest `secs` would not.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

// Sends the command that `make` builds around a fresh reply sender and waits for the reply.
// The reply is returned exactly as the loop sent it.
template <class T, class Make>
awaitable<Result<T>> call(std::shared_ptr<CommandQueue> queue, Texts texts, Make make) {
  // `queue` is this frame's own shared pointer, so the queue is not destroyed while the command
  // waits for room or for its reply.
  if (!queue) co_return fail(std::string(texts.closed));
  auto [tx, rx] = make_oneshot<Result<T>>(co_await boost::asio::this_coro::executor);
  NetCmd cmd = make(std::move(tx));
  if (!co_await queue->send(std::move(cmd))) co_return fail(std::string(texts.closed));
  auto reply = co_await rx.receive();
  if (!reply) co_return fail(std::string(texts.dropped));
  co_return std::move(*reply);
}

// As call(), with a limit on the wait for the reply (not on the wait for room).
template <class T, class Make>
awaitable<Result<T>> call_for(std::shared_ptr<CommandQueue> queue, Texts texts,
                              std::chrono::steady_clock::duration limit, std::string timeout_text, Make make) {
  if (!queue) co_return fail(std::string(texts.closed));
  auto [tx, rx] = make_oneshot<Result<T>>(co_await boost::asio::this_coro::executor);
  NetCmd cmd = make(std::move(tx));
  if (!co_await queue->send(std::move(cmd))) co_return fail(std::string(texts.closed));
  // The limit starts once the queue has taken the command, so a full queue can make the whole call
  // last longer than `limit`. Running out ends this wait alone: nothing is sent to the loop to
  // stop the work it began.
  auto reply = co_await rx.receive_for(limit);
  switch (reply.status) {
    case OneshotStatus::value: co_return std::move(*reply.value);
    case OneshotStatus::dropped: co_return fail(std::string(texts.dropped));
    case OneshotStatus::timed_out: break;
  }
  co_return fail(std::move(timeout_text));
}

// The real steps of a chunk fetch: this client's commands and a timer.
class ClientSteps final : public ChunkRequestSteps {
 public:
  explicit ClientSteps(DhtClient& client) : client_(client) {}
  awaitable<Result<void>> ensure_connected(const libp2p::PeerId& peer) override {
    co_return co_await client_.ensure_connected(peer);
  }
  awaitable<Result<void>> wait_for_identify(const libp2p::PeerId& peer, std::uint64_t secs) override {
    co_return co_await client_.wait_for_identify(peer, secs);
  }
  awaitable<Result<libp2p::Bytes>> request_chunk(const libp2p::PeerId& peer, ChunkRequest request) override {
    co_return co_await client_.request_chunk(peer, std::move(request));
  }
  awaitable<void> sleep(std::chrono::milliseconds duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  DhtClient& client_;
};

}  // namespace

awaitable<Result<void>> DhtClient::put(std::string key, libp2p::Bytes value) {
  // Capturing by reference works because `key` and `value` live in this coroutine's frame, which
  // stays suspended until call() is done. `make` runs once, so they may be moved from.
  co_return co_await call<void>(queue_, kRecordTexts, [&](OneshotSender<Result<void>> tx) {
    return NetCmd(net_cmd::PutRecord{std::move(key), std::move(value), std::move(tx)});
  });
}

awaitable<Result<std::optional<libp2p::Bytes>>> DhtClient::get(std::string key) {
  // A record that was not found is a success holding an empty optional; other failures of the
  // lookup are errors.
  co_return co_await call<std::optional<libp2p::Bytes>>(
      queue_, kRecordTexts, [&](OneshotSender<Result<std::optional<libp2p::Bytes>>> tx) {
        return NetCmd(net_cmd::GetRecord{std::move(key), std::move(tx)});
      });
}

awaitable<Result<void>> DhtClient::pubsub_publish(std::string topic, libp2p::Bytes data) {
  co_return co_await call<void>(queue_, kRecordTexts, [&](OneshotSender<Result<void>> tx) {
    return NetCmd(net_cmd::Publish{std::move(topic), std::move(data), std::move(tx)});
  });
}

awaitable<Result<void>> DhtClient::announce_provider(std::string chunk_id) {
  constexpr Texts texts{"network loop closed", "announce dropped"};
  // Success means that the announcement was accepted to run, not that other nodes have stored it.
  co_return co_await call<void>(queue_, texts, [&](OneshotSender<Result<void>> tx) {
    return NetCmd(net_cmd::StartProviding{std::move(chunk_id), std::move(tx)});
  });
}

awaitable<Result<std::vector<libp2p::PeerId>>> DhtClient::find_providers(std::string chunk_id) {
  constexpr Texts texts{"dht cmd channel closed", "find_providers dropped"};
  co_return co_await call<std::vector<libp2p::PeerId>>(
      queue_, texts, [&](OneshotSender<Result<std::vector<libp2p::PeerId>>> tx) {
        return NetCmd(net_cmd::GetProviders{std::move(chunk_id), std::move(tx)});
      });
}

awaitable<Result<libp2p::Bytes>> DhtClient::request_chunk(libp2p::PeerId peer, ChunkRequest request) {
  constexpr Texts texts{"network loop closed", "chunk request dropped"};
  co_return co_await call<libp2p::Bytes>(queue_, texts, [&](OneshotSender<Result<libp2p::Bytes>> tx) {
    return NetCmd(net_cmd::RequestChunk{std::move(request), std::move(peer), std::move(tx)});
  });
}

awaitable<Result<void>> DhtClient::ensure_connected(libp2p::PeerId peer) {
  constexpr Texts texts{"network loop closed", "ensure_connected dropped"};
  // Made first, because building the command moves `peer` away.
  std::string timeout_text = "connection timeout (15s) to peer " + peer.to_string();
  co_return co_await call_for<void>(queue_, texts, kEnsureConnectedLimit, std::move(timeout_text),
                                    [&](OneshotSender<Result<void>> tx) {
                                      return NetCmd(net_cmd::EnsureConnected{std::move(peer), std::move(tx)});
                                    });
}

awaitable<Result<void>> DhtClient::wait_for_identify(libp2p::PeerId peer, std::uint64_t secs) {
  constexpr Texts texts{"network loop closed", "wait_for_identify dropped"};
  // The text shows the seconds as the caller gave them, even where identify_limit() shortens the
  // wait.
  std::string timeout_text =
      "identify timeout (" + std::to_string(secs) + "s) waiting for peer " + peer.to_string();
  co_return co_await call_for<void>(queue_, texts, identify_limit(secs), std::move(timeout_text),
                                    [&](OneshotSender<Result<void>> tx) {
                                      return NetCmd(net_cmd::WaitForIdentify{std::move(peer), std::move(tx)});
                                    });
}

awaitable<Result<std::size_t>> DhtClient::connected_peer_count() {
  co_return co_await call<std::size_t>(queue_, kRecordTexts, [&](OneshotSender<Result<std::size_t>> tx) {
    return NetCmd(net_cmd::CountConnectedPeers{std::move(tx)});
  });
}

awaitable<Result<libp2p::Bytes>> DhtClient::request_chunk_with_retry(libp2p::PeerId peer, ChunkRequest request,
                                                                     std::uint32_t limit) {
  // `steps` keeps a reference, and `self` holds its target in this frame, so the attempts can go
  // on after the caller's DhtClient is destroyed.
  DhtClient self = *this;  // the attempts outlive no copy of the queue
  ClientSteps steps(self);
  // Qualified to reach the free function: the bare name would find this member.
  co_return co_await vorsel::request_chunk_with_retry(steps, std::move(peer), std::move(request), limit);
}

}  // namespace vorsel
