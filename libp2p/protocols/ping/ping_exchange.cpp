/*
 * Times the echo of a random payload on one side and returns payloads on the other. Neither
 * function sets a deadline or resets the stream on failure; both are left to the caller.
 */
#include "libp2p/protocols/ping/ping_exchange.hpp"

#include <array>
#include <algorithm>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/ping/ping_config.hpp"

namespace libp2p::ping {

awaitable<Result<std::chrono::nanoseconds>> ping_round(ByteStream& s) {
  std::array<uint8_t, kPayloadSize> sent;
  std::array<uint8_t, kPayloadSize> echoed;
  crypto::random_bytes(sent);
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await s.write_all(sent); !w) co_return fail(std::move(w).error().context("ping write"));
  if (auto r = co_await read_exact(s, echoed); !r) co_return fail(std::move(r).error().context("ping read"));
  // Taken before the comparison, so checking the bytes does not count towards the round trip.
  auto rtt = std::chrono::steady_clock::now() - start;
  if (!std::ranges::equal(sent, echoed)) co_return fail(Errc::protocol_violation, "ping payload mismatch");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

awaitable<Result<void>> answer_pings(ByteStream& s) {
  std::array<uint8_t, kPayloadSize> buf;
  for (;;) {
    auto r = co_await read_exact(s, buf);
    if (!r) {
      // The pinger ends the stream by half-closing it between payloads.
      if (r.error().is(Errc::eof)) break;
      co_return fail(std::move(r).error().context("ping read"));
    }
    if (auto w = co_await s.write_all(buf); !w) co_return fail(std::move(w).error().context("ping write"));
  }
  // Only eof leads here; other read errors and failed writes return above without half-closing.
  co_return co_await s.close_write();
}

}  // namespace libp2p::ping
