/*
 * Both ends of the echo protocol. serve_echo sends back whatever it reads until the other side
 * half-closes; exchange_echo writes a seeded pattern and checks the returned bytes at the same
 * time. Writer and reader each compute the pattern from seed and offset, so they share no buffer
 * and memory use does not grow with the transfer size.
 */
#include "tests/interop/echo_protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace interop {

namespace asio = boost::asio;
using libp2p::awaitable;
using libp2p::ByteStream;
using libp2p::Errc;
using libp2p::fail;
using libp2p::Result;

namespace {

constexpr size_t kBlock = 64 * 1024;

// A fixed mixing function: neighbouring inputs give unrelated outputs, so shifted or swapped data
// shows up as a mismatch.
uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

awaitable<Result<void>> write_pattern(ByteStream& s, uint64_t bytes, uint64_t seed) {
  std::vector<uint8_t> block(kBlock);
  for (uint64_t off = 0; off < bytes;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(bytes - off, block.size()));
    fill_pattern(seed, off, {block.data(), len});
    if (auto w = co_await s.write_all({block.data(), len}); !w) {
      s.reset();  // the reader would wait for bytes that never come
      co_return fail(std::move(w).error().context("writing echo data"));
    }
    off += len;
  }
  // The half-close is what makes serve_echo finish and close its side, which the reader needs to
  // see eof.
  if (auto c = co_await s.close_write(); !c) {
    s.reset();
    co_return fail(std::move(c).error().context("half-closing the echo stream"));
  }
  co_return Result<void>{};
}

awaitable<Result<void>> verify_pattern(ByteStream& s, uint64_t bytes, uint64_t seed) {
  std::vector<uint8_t> got(kBlock), want(kBlock);
  uint64_t off = 0;
  for (;;) {
    auto n = co_await s.read_some(got);
    if (!n) {
      // Only an eof after exactly `bytes` bytes is success. The loop reads on even when off ==
      // bytes, so surplus data is caught below.
      if (n.error().is(Errc::eof) && off == bytes) co_return Result<void>{};
      s.reset();
      co_return fail(std::move(n).error().context("echo ended after " + std::to_string(off) + " of " +
                                                   std::to_string(bytes) + " bytes"));
    }
    if (off + *n > bytes) {
      s.reset();
      co_return fail(Errc::protocol_violation, "echo returned more than was sent");
    }
    // Reads may split the data anywhere; the pattern is rebuilt for just the *n bytes at `off`.
    fill_pattern(seed, off, {want.data(), *n});
    if (std::memcmp(got.data(), want.data(), *n) != 0) {
      auto [g, w] = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*n), want.begin());
      s.reset();
      co_return fail(Errc::protocol_violation,
                     "echoed byte at offset " + std::to_string(off + static_cast<uint64_t>(g - got.begin())) +
                         " differs");
    }
    off += *n;
  }
}

}  // namespace

void fill_pattern(uint64_t seed, uint64_t offset, libp2p::MutableBytesView out) {
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t pos = offset + i;
    // Each 8-byte group shares one mixed word, lowest byte first. Position 10 is in group 1, byte
    // 2, so the word is shifted right by 16 bits.
    out[i] = static_cast<uint8_t>(splitmix64(seed ^ (pos >> 3)) >> ((pos & 7) * 8));
  }
}

// On failure the stream is left as it is; resetting it is up to the caller.
awaitable<Result<void>> serve_echo(ByteStream& s) {
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(Errc::eof)) co_return co_await s.close_write();
      co_return fail(std::move(n).error());
    }
    if (auto w = co_await s.write_all({buf.data(), *n}); !w) co_return w;
  }
}

awaitable<Result<void>> exchange_echo(ByteStream& s, uint64_t bytes, uint64_t seed) {
  auto ex = co_await asio::this_coro::executor;
  // Both directions must run together: serve_echo stops reading while its own write is blocked, so
  // writing everything first could stall. Waiting for all matters because both coroutines hold a
  // reference to `s`.
  auto [order, write_exc, wrote, read_exc, read] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, write_pattern(s, bytes, seed), asio::deferred),
                                                       asio::co_spawn(ex, verify_pattern(s, bytes, seed), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // Exceptions come first, as a coroutine that threw has left no meaningful result.
  if (write_exc) std::rethrow_exception(write_exc);
  if (read_exc) std::rethrow_exception(read_exc);
  // The reader's error says more (where the echo broke off) than the writer's reset.
  if (!read) co_return read;
  co_return wrote;
}

}  // namespace interop
