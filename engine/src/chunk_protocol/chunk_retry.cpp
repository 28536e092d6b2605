/*
 * Runs the attempt loop for one chunk and decides which failures are worth another try. Each pass
 * goes through the caller's steps, and the latest connect or request error is kept in last for the
 * final answer. A failed connect moves on to the next attempt whatever its text says, a failed
 * identify wait only delays the request, and a failed request is repeated only if the word list
 * matches its message.
 */
#include "engine/src/chunk_protocol/chunk_retry.hpp"

#include <array>
#include <optional>
#include <string>

#include "engine/src/lib/log.hpp"

namespace vorsel {

namespace {
// Matching is case-sensitive, so ConnectionClosed needs its own entry beside connection, and a
// text with only a lower-case timeout matches nothing here.
constexpr std::array<std::string_view, 6> kRetryWords = {"ConnectionClosed", "Timeout",   "connection",
                                                         "DialFailure",      "Io(Custom", "channel closed"};
}  // namespace

bool is_retryable_chunk_error(std::string_view text) {
  for (auto word : kRetryWords)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk_with_retry(ChunkRequestSteps& steps, libp2p::PeerId peer,
                                                                       ChunkRequest request, std::uint32_t limit,
                                                                       ChunkRetryConfig config) {
  const std::string who = peer.to_string();
  const std::string of_limit = "/" + std::to_string(limit);
  std::optional<Error> last;

  for (std::uint32_t i = 0; i < limit; ++i) {
    const std::uint32_t n = i + 1;
    const std::string attempt = std::to_string(n);

    auto connected = co_await steps.ensure_connected(peer);
    if (!connected) {
      log::warn(log::kDht, "[dht] chunk request attempt " + attempt + of_limit +
                               ": connection failed: " + connected.error().message());
      last = std::move(connected).error();
      if (n < limit) co_await steps.sleep(config.after_connect_failure);
      continue;
    }

    // The choice goes by attempt number, not by earlier waits: if attempt 1 fails to connect,
    // attempt 2 still gets the shorter wait.
    const std::uint64_t secs = i == 0 ? config.first_identify_wait_secs : config.later_identify_wait_secs;
    log::info(log::kDht, "[dht] waiting for identify from " + who + " (timeout=" + std::to_string(secs) +
                             "s, attempt " + attempt + ")");
    auto identified = co_await steps.wait_for_identify(peer, secs);
    if (identified) {
      log::info(log::kDht, "[dht] identify complete for " + who + ", sending chunk request");
    } else {
      log::warn(log::kDht, "[dht] identify wait failed for " + who + " (attempt " + attempt +
                               "): " + identified.error().message());
      co_await steps.sleep(config.after_identify_failure);
    }

    // Passed as a copy, because request is needed again for the log line and for later attempts.
    auto bytes = co_await steps.request_chunk(peer, request);
    if (bytes) {
      if (i > 0)
        log::info(log::kDht, "[dht] chunk " + log::escape(request.chunk_id) + " succeeded on retry " + attempt +
                                 " from " + who);
      co_return std::move(*bytes);
    }
    const std::string& text = bytes.error().message();
    const bool retryable = is_retryable_chunk_error(text);
    log::warn(log::kDht, "[dht] chunk request attempt " + attempt + of_limit + " failed (retryable=" +
                             (retryable ? "true" : "false") + "): " + log::escape(text));
    // text refers into this error, so its last use has to come before the move.
    last = std::move(bytes).error();
    if (!retryable) co_return std::unexpected(std::move(*last));
    if (n < limit) {
      // With the default config the pauses are 3000, 4500 and 6000 ms after attempts 1, 2 and 3.
      const auto pause = config.backoff_base + config.backoff_step * i;
      log::info(log::kDht, "[dht] waiting " + std::to_string(pause.count()) + "ms before retry " +
                               std::to_string(n + 1));
      co_await steps.sleep(pause);
    }
  }

  if (last) co_return std::unexpected(std::move(*last));
  // Reached only when limit is 0, since a pass that does not return sets last.
  co_return fail("chunk request failed after " + std::to_string(limit) + " attempts");
}

}  // namespace vorsel
