#include "libp2p/muxer/yamux/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <atomic>
#include <future>

#include "libp2p/muxer/yamux/stream.hpp"
#include "libp2p/muxer/yamux/tests/session_fixture.hpp"

namespace libp2p::yamux {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::pattern;
using testing::pause;

awaitable<Result<Bytes>> read_to_end(ByteStream& s, size_t chunk = 64 * 1024) {
  Bytes out, buf(chunk);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(Errc::eof)) co_return out;
      co_return std::unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Echoes one stream until its writer closes, then closes too.
awaitable<Result<void>> echo(ByteStream& s) {
  Bytes buf(16 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (!n.error().is(Errc::eof)) co_return std::unexpected(n.error());
      co_return co_await s.close_write();
    }
    if (auto w = co_await s.write_all(BytesView(buf.data(), *n)); !w) co_return w;
  }
}

awaitable<Result<Bytes>> round_trip(ByteStream& s, BytesView msg) {
  if (auto w = co_await s.write_all(msg); !w) co_return std::unexpected(w.error());
  if (auto c = co_await s.close_write(); !c) co_return std::unexpected(c.error());
  co_return co_await read_to_end(s);
}

using SessionTest = testing::SessionFixture;

TEST_F(SessionTest, OpensAndAcceptsInBothDirections) {
  auto task = [&]() -> awaitable<void> {
    for (auto [opener, acceptor] : {std::pair{client, server}, std::pair{server, client}}) {
      auto run_echo = [&]() -> awaitable<Result<void>> {
        auto in = co_await acceptor->accept_stream();
        if (!in) co_return std::unexpected(in.error());
        co_return co_await echo(**in);
      };
      auto talk = [&]() -> awaitable<Result<Bytes>> {
        auto out = co_await opener->open_stream();
        if (!out) co_return std::unexpected(out.error());
        co_return co_await round_trip(**out, as_bytes("hello yamux"));
      };
      auto [e, got] = co_await (run_echo() && talk());
      EXPECT_TRUE(e) << e.error().full();
      CO_ASSERT(got) << got.error().full();
      EXPECT_EQ(as_string(*got), "hello yamux");
    }
  };
  run(task());
}

TEST_F(SessionTest, HundredConcurrentStreams) {
  constexpr int kStreams = 100;
  auto task = [&]() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> echoed{0}, verified{0};
    // The server echoes every stream on its own coroutine.
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto in = co_await server->accept_stream();
        if (!in) co_return;
        boost::asio::co_spawn(boost::asio::make_strand(io), [s = std::move(*in), &echoed]() -> awaitable<void> {
          if (co_await echo(*s)) ++echoed;
        }, boost::asio::detached);
      }
    }, boost::asio::detached);
    std::vector<std::future<void>> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), [&, i]() -> awaitable<void> {
        auto out = co_await client->open_stream();
        if (!out) co_return;
        Bytes msg(10'000 + i * 101);
        for (size_t k = 0; k < msg.size(); ++k) msg[k] = pattern(k + i);
        auto got = co_await round_trip(**out, msg);
        if (got && *got == msg) ++verified;
      }, boost::asio::use_future));
    }
    for (auto& f : clients) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await pause(std::chrono::milliseconds(1));
    }
    while (echoed.load() < kStreams) co_await pause(std::chrono::milliseconds(1));
    co_return verified.load();
  };
  EXPECT_EQ(run(task()), kStreams);
}

TEST_F(SessionTest, SixtyFourMiBThroughOneStream) {
  constexpr size_t kTotal = 64 * 1024 * 1024;
  auto task = [&]() -> awaitable<Result<size_t>> {
    auto send = [&]() -> awaitable<Result<void>> {
      auto out = co_await client->open_stream();
      if (!out) co_return std::unexpected(out.error());
      Bytes chunk(1024 * 1024);
      for (size_t off = 0; off < kTotal; off += chunk.size()) {
        for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = pattern(off + k);
        if (auto w = co_await (*out)->write_all(chunk); !w) co_return w;
      }
      co_return co_await (*out)->close_write();
    };
    auto receive = [&]() -> awaitable<Result<size_t>> {
      auto in = co_await server->accept_stream();
      if (!in) co_return std::unexpected(in.error());
      Bytes buf(256 * 1024);
      size_t got = 0;
      for (;;) {
        auto n = co_await (*in)->read_some(buf);
        if (!n) {
          if (n.error().is(Errc::eof)) co_return got;
          co_return std::unexpected(n.error());
        }
        for (size_t k = 0; k < *n; ++k)
          if (buf[k] != pattern(got + k)) co_return fail(Errc::failed, "corrupt byte at " + std::to_string(got + k));
        got += *n;
      }
    };
    auto [s, r] = co_await (send() && receive());
    if (!s) co_return std::unexpected(s.error());
    co_return r;
  };
  auto got = run(task());
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, kTotal);
}

// Payloads go out from the writers' own buffers, batched with other streams' frames: a write
// may only return once its bytes are on the wire, since the caller refills the buffer at once.
TEST_F(SessionTest, WriterBufferMayBeReusedOnceItsWriteReturns) {
  constexpr int kStreams = 4;
  const std::vector<size_t> sizes = {1, 12, 1000, 70000, 300000, 5, 262144, 262145};
  auto content = [](int stream, size_t write, size_t i) { return static_cast<uint8_t>(stream * 31 + write * 7 + i); };
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<ByteStreamPtr> outs, ins;
    for (int k = 0; k < kStreams; ++k) {
      auto out = co_await client->open_stream();
      CO_ASSERT(out);
      outs.push_back(std::move(*out));
    }
    for (int k = 0; k < kStreams; ++k) {
      auto in = co_await server->accept_stream();
      CO_ASSERT(in);
      ins.push_back(std::move(*in));
    }
    auto writer = [&](int k) -> awaitable<Result<void>> {
      Bytes buf(*std::max_element(sizes.begin(), sizes.end()));
      for (size_t w = 0; w < sizes.size(); ++w) {
        for (size_t i = 0; i < sizes[w]; ++i) buf[i] = content(k, w, i);
        if (auto r = co_await outs[k]->write_all(BytesView(buf).first(sizes[w])); !r) co_return r;
      }
      co_return co_await outs[k]->close_write();
    };
    std::vector<std::future<Result<void>>> written;
    std::vector<std::future<Result<Bytes>>> read;
    for (int k = 0; k < kStreams; ++k) {
      written.push_back(boost::asio::co_spawn(boost::asio::make_strand(ex), writer(k), boost::asio::use_future));
      read.push_back(boost::asio::co_spawn(boost::asio::make_strand(ex), read_to_end(*ins[k], 100000),
                                           boost::asio::use_future));
    }
    for (int k = 0; k < kStreams; ++k) {
      while (read[k].wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await pause(std::chrono::milliseconds(1));
      auto sent = written[k].get();
      CO_ASSERT(sent) << sent.error().full();
      auto got = read[k].get();
      CO_ASSERT(got) << got.error().full();
      Bytes expected;
      for (size_t w = 0; w < sizes.size(); ++w)
        for (size_t i = 0; i < sizes[w]; ++i) expected.push_back(content(k, w, i));
      EXPECT_TRUE(*got == expected) << "stream " << k;
    }
  };
  run(task());
}

TEST_F(SessionTest, SlowReaderStallsTheSenderWithinTheWindow) {
  constexpr size_t kTotal = 4 * 1024 * 1024;
  constexpr size_t kWindow = 256 * 1024;
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    Bytes data(kTotal);
    for (size_t k = 0; k < kTotal; ++k) data[k] = pattern(k);
    std::atomic<bool> written{false};
    size_t before = client_wire->written;
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> {
      if (co_await (*out)->write_all(data)) written = true;
      co_await (*out)->close_write();
    }, boost::asio::detached);

    // Nobody reads: the sender may put one window (plus headers and control frames) on the wire.
    while (client_wire->written - before < kWindow) co_await pause(std::chrono::milliseconds(5));
    co_await pause(std::chrono::milliseconds(200));
    EXPECT_LE(client_wire->written - before, kWindow + 4096);
    EXPECT_FALSE(written);

    // A reader that takes small bites still gets everything, in order.
    Bytes got;
    Bytes buf(1000);
    for (;;) {
      auto n = co_await (*in)->read_some(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(Errc::eof)) << n.error().full();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data);
  };
  run(task());
}

// A link that takes time in proportion to the bytes written, as encryption does: large
// writes are slow, a ping is not.
class SlowWire final : public ByteStream {
 public:
  SlowWire(ByteStreamPtr inner, size_t bytes_per_ms) : inner_(std::move(inner)), bytes_per_ms_(bytes_per_ms) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> write_all(BytesView data) override {
    co_await pause(std::chrono::milliseconds(data.size() / bytes_per_ms_));
    co_return co_await inner_->write_all(data);
  }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  ByteStreamPtr inner_;
  size_t bytes_per_ms_;
};

// Under load the round trip grows with the data queued on the way; the window must follow,
// or one stream never gets more than the initial window in flight. The round trip of the
// idle connection at the start is far shorter than the time between window updates here.
TEST_F(SessionTest, WindowGrowsForAReaderThatKeepsUp) {
#ifdef __SANITIZE_ADDRESS__
  // Window growth follows measured round trips; the sanitizer's slowdown makes them noise.
  GTEST_SKIP() << "round-trip driven window growth is not measurable under AddressSanitizer";
#endif
  constexpr size_t kWarmUp = 8 * 1024 * 1024;
  constexpr size_t kWindow = 256 * 1024;
  client.reset();
  server.reset();
  start({}, {}, [](ByteStreamPtr raw) -> ByteStreamPtr { return std::make_unique<SlowWire>(std::move(raw), 64 * 1024); });
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    std::atomic<bool> stop{false};
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> {
      Bytes chunk(256 * 1024, 0x5a);
      while (!stop && co_await (*out)->write_all(chunk)) {
      }
    }, boost::asio::detached);

    Bytes buf(256 * 1024);
    for (size_t got = 0; got < kWarmUp;) {
      auto n = co_await (*in)->read_some(buf);
      CO_ASSERT(n) << n.error().full();
      got += *n;
    }
    // The reader stops: what the sender still gets on the wire is what the window allows.
    size_t before = client_wire->written;
    size_t last = before;
    for (;;) {
      co_await pause(std::chrono::milliseconds(100));
      size_t now = client_wire->written;
      if (now == last) break;
      last = now;
    }
    EXPECT_GT(last - before, 2 * kWindow);
    stop = true;
    (*out)->reset();
  };
  run(task());
}

// A payload is read straight into a waiting reader's buffer. A reset while it arrives must
// not hand the buffer back early: the reader frees it at once (ASan sees a late write).
TEST_F(SessionTest, ResetDuringAPayloadKeepsTheReadersBuffer) {
  client.reset();
  server.reset();
  // The frame header travels ahead of its payload, which takes a quarter of a second.
  start({}, {}, [](ByteStreamPtr raw) -> ByteStreamPtr { return std::make_unique<SlowWire>(std::move(raw), 1024); });
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    Bytes data(256 * 1024, 0x42);
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> { (void)co_await (*out)->write_all(data); },
                          boost::asio::detached);
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    auto buf = std::make_unique<Bytes>(data.size());
    std::optional<Result<size_t>> got;
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> { got = co_await (*in)->read_some(*buf); },
                          boost::asio::detached);
    co_await pause(std::chrono::milliseconds(50));
    (*in)->reset();
    while (!got) co_await pause(std::chrono::milliseconds(5));
    buf.reset();
    co_await pause(std::chrono::milliseconds(300));  // whatever is still in flight lands now
    if (*got) EXPECT_LE(**got, data.size());
    (*out)->reset();
  };
  run(task());
}

// Likewise a large payload goes to the connection from the writer's own buffer.
TEST_F(SessionTest, ResetDuringAPayloadKeepsTheWritersBuffer) {
  client.reset();
  server.reset();
  start({}, {}, [](ByteStreamPtr raw) -> ByteStreamPtr { return std::make_unique<SlowWire>(std::move(raw), 1024); });
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    auto data = std::make_unique<Bytes>(128 * 1024, 0x42);
    std::optional<Result<void>> sent;
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> { sent = co_await (*out)->write_all(*data); },
                          boost::asio::detached);
    co_await pause(std::chrono::milliseconds(50));
    (*out)->reset();
    while (!sent) co_await pause(std::chrono::milliseconds(5));
    data.reset();
    co_await pause(std::chrono::milliseconds(200));
  };
  run(task());
}

TEST_F(SessionTest, HalfCloseLetsTheOtherDirectionContinue) {
  auto task = [&]() -> awaitable<void> {
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    CO_ASSERT(co_await (*out)->write_all(as_bytes("request")));
    CO_ASSERT(co_await (*out)->close_write());
    // Writing after our own close is refused; the stream stays readable.
    auto late = co_await (*out)->write_all(as_bytes("x"));
    CO_ASSERT(!(late));
    EXPECT_EQ(late.error().code(), Errc::closed);

    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    auto req = co_await read_to_end(**in);
    CO_ASSERT(req);
    EXPECT_EQ(as_string(*req), "request");
    for (int i = 0; i < 3; ++i) CO_ASSERT(co_await (*in)->write_all(as_bytes("reply ")));
    CO_ASSERT(co_await (*in)->close_write());
    auto reply = co_await read_to_end(**out);
    CO_ASSERT(reply) << reply.error().full();
    EXPECT_EQ(as_string(*reply), "reply reply reply ");
    // Both sides closed: the streams leave the tables.
    while (client->stream_count() + server->stream_count() > 0) co_await pause(std::chrono::milliseconds(1));
  };
  run(task());
}

TEST_F(SessionTest, ResetReachesTheRemote) {
  auto task = [&]() -> awaitable<void> {
    for (bool by_drop : {false, true}) {
      auto [out, in] = co_await open_used_stream();
      CO_ASSERT(out && in);
      if (by_drop) out.reset();  // dropping an unclosed stream resets it
      else out->reset();
      Bytes one(1);
      auto r = co_await in->read_some(one);
      CO_ASSERT(!(r));
      EXPECT_EQ(r.error().code(), Errc::reset) << by_drop << r.error().full();
      auto w = co_await in->write_all(as_bytes("y"));
      CO_ASSERT(!(w));
      EXPECT_EQ(w.error().code(), Errc::reset);
      if (!by_drop) {
        auto local = co_await out->read_some(one);
        CO_ASSERT(!(local));
        EXPECT_EQ(local.error().code(), Errc::reset);
      }
    }
  };
  run(task());
}

// Only the remote's reset is told to a stream's watcher: not a half-close, not a reset of
// this side's own, and a watcher that comes after the reset is told at once.
TEST_F(SessionTest, RemoteResetIsToldToTheStreamsWatcher) {
  auto task = [&]() -> awaitable<void> {
    std::vector<ByteStreamPtr> out, in;
    for (int k = 0; k < 3; ++k) {
      auto [o, i] = co_await open_used_stream();
      CO_ASSERT(o && i);
      out.push_back(std::move(o));
      in.push_back(std::move(i));
    }
    auto told = std::make_shared<std::array<std::atomic<int>, 3>>();
    for (int k = 0; k < 3; ++k) dynamic_cast<Stream&>(*in[k]).watch_remote_reset([told, k] { ++(*told)[k]; });
    in[2]->reset();                                  // this side's own
    CO_ASSERT(co_await out[0]->close_write());       // a half-close
    out[2]->reset();
    out[1]->reset();                                 // the remote's, sent last
    auto& n = *told;
    for (int waited = 0; n[1] == 0 && waited < 10'000; ++waited) co_await pause(std::chrono::milliseconds(1));
    EXPECT_EQ(n[1], 1);
    dynamic_cast<Stream&>(*in[1]).watch_remote_reset([told] { ++(*told)[1]; });
    for (int waited = 0; n[1] == 1 && waited < 10'000; ++waited) co_await pause(std::chrono::milliseconds(1));
    EXPECT_EQ(n[1], 2);
    EXPECT_EQ(n[0], 0);
    EXPECT_EQ(n[2], 0);
  };
  run(task());
}

TEST_F(SessionTest, BacklogOfUnacceptedStreamsIsBounded) {
  constexpr size_t kBacklog = 256, kExtra = 10;
  auto task = [&]() -> awaitable<void> {
    std::vector<ByteStreamPtr> streams;
    for (size_t i = 0; i < kBacklog + kExtra; ++i) {
      auto s = co_await client->open_stream();
      CO_ASSERT(s);
      auto w = co_await (*s)->write_all(as_bytes("hi"));
      // A stream beyond the backlog may be refused before its write is sent.
      if (i < kBacklog) {
        CO_ASSERT(w);
      } else if (!w) {
        EXPECT_EQ(w.error().code(), Errc::reset);
      }
      streams.push_back(std::move(*s));
    }
    // The ones beyond the backlog are refused with a reset; the others wait to be accepted.
    uint8_t b[2];
    for (size_t i = kBacklog; i < streams.size(); ++i) {
      auto r = co_await streams[i]->read_some(b);
      CO_ASSERT(!(r));
      EXPECT_EQ(r.error().code(), Errc::reset);
    }
    std::vector<ByteStreamPtr> accepted;
    for (size_t i = 0; i < kBacklog; ++i) {
      auto in = co_await server->accept_stream();
      CO_ASSERT(in);
      CO_ASSERT(co_await read_exact(**in, b));
      accepted.push_back(std::move(*in));
    }
    EXPECT_EQ(server->stream_count(), kBacklog);
  };
  run(task());
}

TEST_F(SessionTest, OpenStreamLimit) {
  Config three;
  three.max_streams = 3;
  start(three, {});
  auto local_limit = [&]() -> awaitable<void> {
    std::vector<ByteStreamPtr> keep;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await client->open_stream();
      CO_ASSERT(s);
      keep.push_back(std::move(*s));
    }
    auto over = co_await client->open_stream();
    CO_ASSERT(!over);
    EXPECT_EQ(over.error().code(), Errc::limit_reached);
    keep.pop_back();  // a stream that ends frees its place
    while (client->stream_count() == 3) co_await pause(std::chrono::milliseconds(1));
    EXPECT_TRUE(co_await client->open_stream());
  };
  run(local_limit());

  // Inbound streams beyond the limit are refused with a reset.
  Config two;
  two.max_streams = 2;
  start({}, two);
  auto remote_limit = [&]() -> awaitable<void> {
    std::vector<ByteStreamPtr> opened;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await client->open_stream();
      CO_ASSERT(s);
      auto w = co_await (*s)->write_all(as_bytes("x"));
      // The stream over the limit may be refused before its byte goes out.
      if (i == 2 && !w) {
        EXPECT_EQ(w.error().code(), Errc::reset);
      } else {
        CO_ASSERT(w);
      }
      opened.push_back(std::move(*s));
    }
    uint8_t b[1];
    auto refused = co_await opened[2]->read_some(b);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().code(), Errc::reset);
    for (int i = 0; i < 2; ++i) {
      auto in = co_await server->accept_stream();
      CO_ASSERT(in);
      EXPECT_TRUE(co_await read_exact(**in, b));
    }
  };
  run(remote_limit());
}

TEST_F(SessionTest, PingMeasuresRoundTrip) {
  auto task = [&]() -> awaitable<void> {
    for (auto& s : {client, server}) {
      auto rtt = co_await s->ping();
      CO_ASSERT(rtt) << rtt.error().full();
      EXPECT_GT(rtt->count(), 0);
      EXPECT_LT(*rtt, std::chrono::seconds(10));
    }
  };
  run(task());
}

TEST_F(SessionTest, GoAwayEndsBothSessions) {
  auto task = [&]() -> awaitable<void> {
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    CO_ASSERT(co_await (*out)->write_all(as_bytes("x")));
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    client->close();
    EXPECT_TRUE(client->is_closed());

    // The server sees the end: pending accepts and reads fail, new streams are refused.
    auto acc = co_await server->accept_stream();
    CO_ASSERT(!(acc));
    Bytes buf(8);
    auto r = co_await (*in)->read_some(buf);  // the byte sent before the GoAway is still there
    CO_ASSERT(r);
    auto r2 = co_await (*in)->read_some(buf);
    CO_ASSERT(!(r2));
    EXPECT_NE(r2.error().code(), Errc::eof);
    EXPECT_FALSE(co_await server->open_stream());
    EXPECT_TRUE(server->is_closed());
    EXPECT_FALSE(co_await client->open_stream());
    auto w = co_await (*out)->write_all(as_bytes("y"));
    CO_ASSERT(!(w));
    EXPECT_EQ(w.error().code(), Errc::closed);
  };
  run(task());
}

TEST_F(SessionTest, RemoteVanishingMidTransferFailsEverything) {
  auto task = [&]() -> awaitable<void> {
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    CO_ASSERT(co_await (*out)->write_all(Bytes(100'000, 7)));
    Bytes buf(1000);
    CO_ASSERT(co_await (*in)->read_some(buf));
    auto ex = co_await boost::asio::this_coro::executor;
    // A server writer blocked on the window, a pending accept, and then the client's socket dies.
    auto writer = boost::asio::co_spawn(ex, [&]() -> awaitable<Result<void>> {
      co_return co_await (*in)->write_all(Bytes(4 * 1024 * 1024, 1));
    }, boost::asio::use_future);
    auto acceptor = boost::asio::co_spawn(ex, [&]() -> awaitable<Result<ByteStreamPtr>> {
      co_return co_await server->accept_stream();
    }, boost::asio::use_future);
    co_await pause(std::chrono::milliseconds(50));
    boost::asio::post(client_strand, [w = client_wire] { w->reset(); });

    for (;;) {
      auto n = co_await (*in)->read_some(buf);
      if (!n) {
        EXPECT_EQ(n.error().code(), Errc::reset) << n.error().full();
        break;
      }
    }
    while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           acceptor.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await pause(std::chrono::milliseconds(1));
    EXPECT_FALSE(writer.get());
    EXPECT_FALSE(acceptor.get());
    EXPECT_TRUE(server->is_closed());
  };
  run(task());
}

}  // namespace
}  // namespace libp2p::yamux
