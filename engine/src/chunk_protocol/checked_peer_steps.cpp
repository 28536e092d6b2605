/*
 * Wraps another set of chunk request steps so that a peer known to be good is asked without
 * repeating the connection and identify checks. An attempt runs ensure_connected, then
 * wait_for_identify, then request_chunk. The first sets unchecked_, which the other two read, so
 * that order matters. The set of checked peers sits behind a mutex and outlives each attempt,
 * which is how one attempt's success spares the next its checks.
 */
#include "engine/src/chunk_protocol/checked_peer_steps.hpp"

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

bool is_busy_chunk_answer(std::string_view text) { return text == kChunkBusyError; }

boost::asio::awaitable<Result<void>> CheckedPeerSteps::ensure_connected(const libp2p::PeerId& peer) {
  // Looked up once per attempt: the shared set may change between steps, so the later steps go by
  // this flag instead.
  unchecked_ = checked_.contains(peer);
  if (unchecked_) co_return Result<void>{};
  co_return co_await node_.ensure_connected(peer);
}

boost::asio::awaitable<Result<void>> CheckedPeerSteps::wait_for_identify(const libp2p::PeerId& peer,
                                                                         std::uint64_t secs) {
  if (unchecked_) co_return Result<void>{};
  auto identified = co_await node_.wait_for_identify(peer, secs);
  // The attempt only gets here once connected, so both checks have now passed.
  if (identified) checked_.insert(peer);
  co_return identified;
}

boost::asio::awaitable<Result<libp2p::Bytes>> CheckedPeerSteps::send_out_busy(const libp2p::PeerId& peer,
                                                                             const ChunkRequest& request) {
  std::chrono::milliseconds pause = busy_.first_pause;
  // With the defaults, pauses run 20, 40, 80, 160, 320, 640, then 1000 ms. The 40th busy answer is
  // returned without a pause, after 39 pauses or about 34 s. A max_answers of 0 or 1 still sends
  // once.
  for (std::uint32_t busy_answers = 0;; ++busy_answers) {
    auto bytes = co_await node_.request_chunk(peer, request);
    if (bytes || !is_busy_chunk_answer(bytes.error().message()) || busy_answers + 1 >= busy_.max_answers)
      co_return bytes;
    co_await node_.sleep(pause);
    pause = std::min(pause * 2, busy_.longest_pause);
  }
}

boost::asio::awaitable<Result<libp2p::Bytes>> CheckedPeerSteps::request_chunk(const libp2p::PeerId& peer,
                                                                             ChunkRequest request) {
  auto bytes = co_await send_out_busy(peer, request);
  if (bytes) co_return bytes;
  checked_.erase(peer);
  const std::string text = bytes.error().message();
  // Busy is tested separately because its text contains a retry word and would otherwise pass for
  // a lost connection.
  if (!unchecked_ || is_busy_chunk_answer(text) || !is_retryable_chunk_error(text)) co_return bytes;
  // Sent on the strength of an earlier check, and failed as a lost connection would: the
  // checks now, and the request once more if they pass.
  unchecked_ = false;
  auto connected = co_await node_.ensure_connected(peer);
  // A failed recheck returns the request's own error, not the recheck's.
  if (!connected) co_return bytes;
  auto identified = co_await node_.wait_for_identify(peer, kRecheckIdentifySecs);
  if (!identified) co_return bytes;
  checked_.insert(peer);
  auto again = co_await send_out_busy(peer, request);
  if (!again) checked_.erase(peer);
  co_return again;
}

boost::asio::awaitable<void> CheckedPeerSteps::sleep(std::chrono::milliseconds duration) {
  co_await node_.sleep(duration);
}

}  // namespace vorsel
