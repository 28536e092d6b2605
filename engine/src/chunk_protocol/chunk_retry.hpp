#pragma once
// Fetching one chunk from one peer with bounded attempts: connect, short identify wait,
// request, and a linear back-off after failures whose text names a transient cause.
// The steps are an interface so that the node plugs in its command client and tests plug
// in a virtual clock.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

// What one attempt needs from the node. Errors are passed through unchanged; only their
// outermost message is looked at.
class ChunkRequestSteps {
 public:
  virtual ~ChunkRequestSteps() = default;
  virtual boost::asio::awaitable<Result<void>> ensure_connected(const libp2p::PeerId& peer) = 0;
  virtual boost::asio::awaitable<Result<void>> wait_for_identify(const libp2p::PeerId& peer,
                                                                 std::uint64_t secs) = 0;
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(const libp2p::PeerId& peer,
                                                                      ChunkRequest request) = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

struct ChunkRetryConfig {
  std::uint64_t first_identify_wait_secs = 10;
  std::uint64_t later_identify_wait_secs = 5;
  std::chrono::milliseconds after_connect_failure{200};
  std::chrono::milliseconds after_identify_failure{500};
  // Pause before attempt i + 2 after a retryable failure of attempt i + 1 (i from 0):
  // backoff_base + i * backoff_step.
  std::chrono::milliseconds backoff_base{3000};
  std::chrono::milliseconds backoff_step{1500};
};

// True when a failed request's text contains one of the words that mark a transient cause
// ("ConnectionClosed", "Timeout", "connection", "DialFailure", "Io(Custom", "channel closed").
bool is_retryable_chunk_error(std::string_view text);

// Up to `limit` attempts; returns the bytes (not verified against the id) or the unchanged
// error of the last failing step. `steps` must outlive the returned coroutine.
// Inside DhtClient call it qualified (vorsel::request_chunk_with_retry): the member of the
// same name hides it from unqualified lookup.
boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk_with_retry(
    ChunkRequestSteps& steps, libp2p::PeerId peer, ChunkRequest request, std::uint32_t limit,
    ChunkRetryConfig config = {});

}  // namespace vorsel
