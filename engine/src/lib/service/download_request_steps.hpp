#pragma once
// The steps of a download's chunk requests (for request_chunk_with_retry), over the steps of
// the node:
// - a provider that already passed the connection and identify checks in this download is
//   not checked again: its next requests go out at once. Any failed request to it brings the
//   checks back for its next attempt.
// - an answer "busy" (the provider has no room for another answer on this connection just
//   now) is not a failed attempt: the request is sent again after a short pause that grows
//   with each busy answer, up to BusyRetry::max_answers of them; only then does the busy
//   answer count as the attempt's failure.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "engine/src/chunk_protocol/chunk_retry.hpp"

namespace vorsel {

// The peers of one download that passed both checks. Thread-safe.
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

class DownloadRequestSteps final : public ChunkRequestSteps {
 public:
  // `node` and `checked` must outlive this.
  DownloadRequestSteps(ChunkRequestSteps& node, CheckedPeers& checked, BusyRetry busy = {})
      : node_(node), checked_(checked), busy_(busy) {}

  boost::asio::awaitable<Result<void>> ensure_connected(const libp2p::PeerId& peer) override;
  boost::asio::awaitable<Result<void>> wait_for_identify(const libp2p::PeerId& peer, std::uint64_t secs) override;
  boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(const libp2p::PeerId& peer,
                                                              ChunkRequest request) override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;

 private:
  ChunkRequestSteps& node_;
  CheckedPeers& checked_;
  BusyRetry busy_;
};

}  // namespace vorsel
