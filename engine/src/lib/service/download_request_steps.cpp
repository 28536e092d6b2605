/*
 * Wraps the node's request steps so that a peer once connected and identified skips both checks
 * until a request to it fails. The set of checked peers is the shared state; its lock is held
 * within single calls, not across a co_await.
 */
#include "engine/src/lib/service/download_request_steps.hpp"

#include <algorithm>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"

namespace vorsel {

bool CheckedPeers::contains(const libp2p::PeerId& peer) const {
  std::lock_guard lock(mutex_);
  return peers_.contains(peer);
}

void CheckedPeers::insert(const libp2p::PeerId& peer) {
  std::lock_guard lock(mutex_);
  peers_.insert(peer);
}

void CheckedPeers::erase(const libp2p::PeerId& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

// The whole text must be equal; a message with added context would count as an ordinary failure.
bool is_busy_chunk_answer(std::string_view text) { return text == kChunkBusyError; }

boost::asio::awaitable<Result<void>> DownloadRequestSteps::ensure_connected(const libp2p::PeerId& peer) {
  if (checked_.contains(peer)) co_return Result<void>{};
  co_return co_await node_.ensure_connected(peer);
}

boost::asio::awaitable<Result<void>> DownloadRequestSteps::wait_for_identify(const libp2p::PeerId& peer,
                                                                             std::uint64_t secs) {
  if (checked_.contains(peer)) co_return Result<void>{};
  auto identified = co_await node_.wait_for_identify(peer, secs);
  // The attempt only gets here once connected, so both checks have now passed.
  if (identified) checked_.insert(peer);
  co_return identified;
}

boost::asio::awaitable<Result<libp2p::Bytes>> DownloadRequestSteps::request_chunk(const libp2p::PeerId& peer,
                                                                                  ChunkRequest request) {
  std::chrono::milliseconds pause = busy_.first_pause;
  for (std::uint32_t busy_answers = 0;; ++busy_answers) {
    // The request is passed as a copy, since a busy answer sends it again.
    auto bytes = co_await node_.request_chunk(peer, request);
    if (bytes) co_return bytes;
    // With the defaults the pauses run 20, 40, 80, 160, 320, 640, then 1000 ms; the 40th busy
    // answer fails this test after 39 pauses.
    if (is_busy_chunk_answer(bytes.error().message()) && busy_answers + 1 < busy_.max_answers) {
      co_await node_.sleep(pause);
      pause = std::min(pause * 2, busy_.longest_pause);
      continue;
    }
    // Reached by a last busy answer as well as by other errors.
    checked_.erase(peer);
    co_return bytes;
  }
}

boost::asio::awaitable<void> DownloadRequestSteps::sleep(std::chrono::milliseconds duration) {
  co_await node_.sleep(duration);
}

}  // namespace vorsel
