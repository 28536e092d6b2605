#pragma once
// The steps of chunk requests (for request_chunk_with_retry) over the steps of the node,
// for a requester that asks the same few peers for chunk after chunk (a download, a stream):
// - a peer that already passed the connection and identify checks is not checked again:
//   its next requests go out at once. When such a request fails for a transient cause (its
//   text has a retry word: the connection may have gone since), the checks are made there
//   and then and the request is sent once more, within the same attempt. Any failed
//   request brings the checks back for the peer's next attempt.
// - an answer "busy" (the provider has no room for another answer on this connection just
//   now) is not a failed attempt: the request is sent again after a short pause that grows
//   with each busy answer, up to BusyRetry::max_answers of them; only then does the busy
//   answer count as the attempt's failure.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_retry.hpp"

namespace vorsel {

// The peers that passed both checks. Thread-safe.
class CheckedPeers {
 public:
  bool contains(const libp2p::PeerId& peer) const;
  void insert(const libp2p::PeerId& peer);
  void erase(const libp2p::PeerId& peer);

 private:
  mutable std::mutex mutex_;
  std::set<libp2p::PeerId> peers_;
};

struct BusyRetry {
  std::uint32_t max_answers = 40;
  std::chrono::milliseconds first_pause{20};
  std::chrono::milliseconds longest_pause{1000};
};

// True for the chunk protocol's busy answer.
bool is_busy_chunk_answer(std::string_view text);

// One call of request_chunk_with_retry: make a fresh one for each.
class CheckedPeerSteps final : public ChunkRequestSteps {
 public:
  // `node` and `checked` must outlive this.
  CheckedPeerSteps(ChunkRequestSteps& node, CheckedPeers& checked, BusyRetry busy = {})
      : node_(node), checked_(checked), busy_(busy) {}

  boost::asio::awaitable<Result<void>> ensure_connected(const libp2p::PeerId& peer) override;
  boost::asio::awaitable<Result<void>> wait_for_identify(const libp2p::PeerId& peer, std::uint64_t secs) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(const libp2p::PeerId& peer,
                                                              ChunkRequest request) override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;

  // The identify wait of the checks made after a request that went out unchecked failed.
  static constexpr std::uint64_t kRecheckIdentifySecs = 5;

 private:
  // The request, sent again while the answer is busy.
  boost::asio::awaitable<Result<libp2p::Bytes>> send_out_busy(const libp2p::PeerId& peer, const ChunkRequest& request);

  ChunkRequestSteps& node_;
  CheckedPeers& checked_;
  BusyRetry busy_;
  bool unchecked_ = false;  // this attempt's checks were skipped
};

// The node's steps through a command client with the operations of DhtClient.
template <class Client>
class ClientRequestSteps final : public ChunkRequestSteps {
 public:
  explicit ClientRequestSteps(Client client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result<void>> ensure_connected(const libp2p::PeerId& peer) override {
    co_return co_await client_.ensure_connected(peer);
  }
  boost::asio::awaitable<Result<void>> wait_for_identify(const libp2p::PeerId& peer, std::uint64_t secs) override {
    co_return co_await client_.wait_for_identify(peer, secs);
  }
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(const libp2p::PeerId& peer,
                                                              ChunkRequest request) override {
    co_return co_await client_.request_chunk(peer, std::move(request));
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  Client client_;
};

}  // namespace vorsel
