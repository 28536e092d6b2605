/*
 * Runs lazy outbound selection against select_inbound, or against hand-written answers, over a
 * loopback TCP pair. The dialer's stream is moved into select_outbound_lazily, and the caller then
 * reads and writes through the stream it returns. Writes go out before the listener has answered,
 * so a refusal, a wrong answer or an early end shows up as an error of the reads.
 */
#include "libp2p/multistream/lazy_select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/multistream/message.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/multistream/tests/tcp_pair.hpp"

namespace libp2p::multistream {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::make_tcp_pair;
using testing::run;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Wants exactly n bytes: a stream that ends or fails earlier gives the error, not a shorter
// string.
awaitable<Result<std::string>> read_text(ByteStream& s, size_t n) {
  std::string out(n, '\0');
  auto r = co_await read_exact(s, MutableBytesView(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return out;
}

class LazySelectTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  testing::TcpPair pair = make_tcp_pair(io);
};

TEST_F(LazySelectTest, RequestGoesOutBeforeTheListenerHasAnswered) {
  auto task = [&]() -> awaitable<void> {
    // The dialer selects and writes its request while the listener has not read a byte: had it
    // waited for the echo, this would never finish.
    auto dialer = co_await select_outbound_lazily(std::move(pair.dialer), "/echo/1.0.0");
    // EXPECT with a co_return stands in for ASSERT, whose plain return does not compile in a
    // coroutine.
    EXPECT_TRUE(dialer);
    if (!dialer) co_return;
    EXPECT_TRUE(co_await (*dialer)->write_all(text_bytes("request")));

    std::vector<std::string> supported{"/other/1.0.0", "/echo/1.0.0"};
    auto chosen = co_await select_inbound(*pair.listener, supported);
    EXPECT_EQ(chosen.value_or(""), "/echo/1.0.0");
    // What followed the proposal is the request, whole and first.
    EXPECT_EQ(co_await read_text(*pair.listener, 7), "request");
    EXPECT_TRUE(co_await pair.listener->write_all(text_bytes("answer")));
    // The dialer's reads skip the listener's header and echo.
    EXPECT_EQ(co_await read_text(**dialer, 6), "answer");
  };
  run(io, task());
}

TEST_F(LazySelectTest, RefusalFailsEveryReadAsUnsupported) {
  auto task = [&]() -> awaitable<void> {
    auto dialer = co_await select_outbound_lazily(std::move(pair.dialer), "/wanted/1.0.0");
    EXPECT_TRUE(dialer);
    if (!dialer) co_return;
    EXPECT_TRUE(co_await (*dialer)->write_all(text_bytes("request")));
    // The listener refuses the proposal and takes "request" for its next message: 'r' is 114, read
    // as a length, and six bytes follow. Without this close it would wait for the rest and the
    // test would hang.
    EXPECT_TRUE(co_await (*dialer)->close_write());

    std::vector<std::string> supported{"/other/1.0.0"};
    auto listen = [&]() -> awaitable<Result<std::string>> { co_return co_await select_inbound(*pair.listener, supported); };
    auto read = [&]() -> awaitable<Result<std::string>> { co_return co_await read_text(**dialer, 1); };
    // Both halves run at once. An error in a Result is still a normal completion for &&, so
    // neither half cancels the other and both results arrive.
    auto [listened, first] = co_await (listen() && read());
    EXPECT_FALSE(listened);
    EXPECT_FALSE(first);
    if (first) co_return;
    EXPECT_TRUE(first.error().is(Errc::unsupported)) << first.error().full();
    EXPECT_EQ(first.error().message(), "protocol refused: /wanted/1.0.0");
    // The refusal has to stick: a second read reports it again instead of waiting for more bytes.
    auto again = co_await read_text(**dialer, 1);
    EXPECT_FALSE(again);
    if (again) co_return;
    EXPECT_TRUE(again.error().is(Errc::unsupported));
  };
  run(io, task());
}

TEST_F(LazySelectTest, ListenerAnswersOtherThanTheEchoAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    Errc code;
  } cases[] = {
      {"wrong header", {"/multistream/2.0.0", "/p/1.0.0"}, Errc::protocol_violation},
      {"another protocol", {"/multistream/1.0.0", "/q/1.0.0"}, Errc::protocol_violation},
      {"closed after the header", {"/multistream/1.0.0"}, Errc::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own pair, since the dialer's stream is moved away.
    testing::TcpPair p = make_tcp_pair(io);
    auto task = [&]() -> awaitable<void> {
      auto dialer = co_await select_outbound_lazily(std::move(p.dialer), "/p/1.0.0");
      EXPECT_TRUE(dialer);
      if (!dialer) co_return;
      Bytes answer;
      for (const auto& m : c.messages) append_message(answer, m);
      // The answer is written before the dialer reads. It is small enough for the socket buffers,
      // so no concurrent reader is needed.
      EXPECT_TRUE(co_await p.listener->write_all(answer));
      EXPECT_TRUE(co_await p.listener->close_write());
      auto r = co_await read_text(**dialer, 1);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_TRUE(r.error().is(c.code)) << r.error().full();
    };
    run(io, task());
  }
}

}  // namespace
}  // namespace libp2p::multistream
