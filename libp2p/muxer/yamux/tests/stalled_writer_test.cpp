// A remote that stops reading its socket while its kernel keeps the connection up: the
// session's socket write then never finishes. Stream resets and deadlines must still end each
// stream's write at once, the session must end after its stall time, and FIN must never
// overtake a stream's data.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <optional>

#include "libp2p/core/stream_deadline.hpp"
#include "libp2p/muxer/yamux/frame.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/muxer/yamux/tests/session_fixture.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace libp2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::pattern;
using testing::pause;

// What the test sees of a held wire; it outlives the wire, which goes with its session.
struct Hold {
  std::atomic<bool> held_{false};
  std::atomic<int> waiting_{0};  // writes stopped at the hold
  std::atomic<bool> reset_{false};

  // Payload length of every data frame that went out, in order.
  std::mutex mutex;
  std::vector<uint32_t> data_frames;
  void note_frames(BytesView batch) {
    std::lock_guard lock(mutex);
    for (size_t at = 0; at + kHeaderSize <= batch.size();) {
      auto h = decode_header(batch.data() + at);
      at += kHeaderSize;
      if (h.type != static_cast<uint8_t>(FrameType::data)) continue;
      data_frames.push_back(h.length);
      at += h.length;
    }
  }
};

// A wire whose writes wait while held, as a socket write does towards a remote that stopped
// reading. Usable from any thread.
class HeldWire final : public ByteStream {
 public:
  HeldWire(ByteStreamPtr inner, std::shared_ptr<Hold> hold) : inner_(std::move(inner)), hold_(std::move(hold)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> write_all(BytesView data) override {
    auto hold = hold_;
    if (hold->held_) {
      ++hold->waiting_;
      while (hold->held_ && !hold->reset_) co_await pause(1ms);
      --hold->waiting_;
    }
    if (hold->reset_) co_return fail(Errc::reset, "held wire reset");
    hold->note_frames(data);
    co_return co_await inner_->write_all(data);
  }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override {
    hold_->reset_ = true;
    inner_->reset();
  }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<Hold> hold_;
};

class StalledWriterTest : public testing::SessionFixture {
 protected:
  std::shared_ptr<Hold> wire;  // of the client session's wire

  void SetUp() override { start_held({}); }

  void start_held(Config client_config) {
    client.reset();
    server.reset();
    wire = std::make_shared<Hold>();
    start(client_config, {}, [this](ByteStreamPtr raw) -> ByteStreamPtr {
      return std::make_unique<HeldWire>(std::move(raw), wire);
    });
  }

  // `n` client streams, each accepted by the server.
  awaitable<std::pair<std::vector<ByteStreamPtr>, std::vector<ByteStreamPtr>>> open_streams(int n) {
    std::vector<ByteStreamPtr> outs, ins;
    for (int k = 0; k < n; ++k) {
      auto out = co_await client->open_stream();
      if (!out) break;
      outs.push_back(std::move(*out));
      auto in = co_await server->accept_stream();
      if (!in) break;
      ins.push_back(std::move(*in));
    }
    co_return std::pair{std::move(outs), std::move(ins)};
  }
};

// Each stream's write sits in the batch the held socket write carries; each stream's deadline
// (or a reset) ends it at once, its stream stops counting, and the session still works once
// the socket takes data again.
TEST_F(StalledWriterTest, DeadlinesAndResetsEndWritesOnTheirWayToTheSocket) {
  constexpr int kStreams = 4;
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [outs, ins] = co_await open_streams(kStreams);
    CO_ASSERT(outs.size() == kStreams && ins.size() == kStreams);
    wire->held_ = true;

    std::vector<std::optional<Result<void>>> results(kStreams);
    auto data = std::make_unique<Bytes>(64 * 1024, 0x5a);
    for (int k = 0; k < kStreams; ++k) {
      asio::co_spawn(ex, [&, k]() -> awaitable<void> {
        ByteStream& s = *outs[k];
        if (k % 2 == 0) results[k] = co_await with_deadline(s, 200ms, s.write_all(*data), "answer");
        else results[k] = co_await s.write_all(*data);
      }, asio::detached);
    }
    while (wire->waiting_ == 0) co_await pause(1ms);
    for (int k = 1; k < kStreams; k += 2) outs[k]->reset();

    auto all_done = [&] {
      return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
    };
    while (!all_done()) co_await pause(1ms);
    for (int k = 0; k < kStreams; ++k) {
      CO_ASSERT(!*results[k]) << "stream " << k;
      if (k % 2 == 0) EXPECT_TRUE(results[k]->error().is(Errc::timeout)) << results[k]->error().full();
      else EXPECT_TRUE(results[k]->error().is(Errc::reset)) << results[k]->error().full();
    }
    // The caller's buffer is free to go while the socket write still carries its bytes.
    data.reset();
    while (client->stream_count() != 0) co_await pause(1ms);
    EXPECT_FALSE(client->is_closed());

    // The socket takes data again: the session goes on.
    wire->held_ = false;
    for (auto& in : ins) {
      Bytes buf(64 * 1024);
      Result<size_t> r = size_t{0};
      while (r) r = co_await in->read_some(buf);
      EXPECT_TRUE(r.error().is(Errc::reset)) << r.error().full();
    }
    auto out = co_await client->open_stream();
    CO_ASSERT(out);
    CO_ASSERT(co_await (*out)->write_all(as_bytes("still here")));
    auto in = co_await server->accept_stream();
    CO_ASSERT(in);
    uint8_t got[10];
    CO_ASSERT(co_await read_exact(**in, got));
  };
  run(task(), 30s);
}

// A socket write that does not finish within the stall time ends the session: every pending
// operation fails and the connection below is cut.
TEST_F(StalledWriterTest, SocketWriteWithoutProgressEndsTheSession) {
  constexpr auto kStall = 300ms;
  start_held(Config{.write_stall_timeout = kStall});
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [outs, ins] = co_await open_streams(3);
    CO_ASSERT(outs.size() == 3);
    wire->held_ = true;
    const auto held_at = std::chrono::steady_clock::now();
    std::vector<std::optional<Result<void>>> results(outs.size());
    Bytes data(512 * 1024, 0x33);  // more than a window: some waits outside the socket write
    for (size_t k = 0; k < outs.size(); ++k) {
      asio::co_spawn(ex, [&, k]() -> awaitable<void> { results[k] = co_await outs[k]->write_all(data); },
                     asio::detached);
    }
    while (!client->is_closed()) co_await pause(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - held_at, kStall);
    while (!std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }))
      co_await pause(1ms);
    for (auto& r : results) {
      CO_ASSERT(!*r);
      EXPECT_TRUE(r->error().is(Errc::reset)) << r->error().full();
    }
    // The connection below is cut (just after the session reports its end).
    while (!wire->reset_) co_await pause(1ms);
    EXPECT_EQ(client->stream_count(), 0u);
    auto again = co_await client->open_stream();
    EXPECT_FALSE(again);
  };
  run(task(), 30s);
}

// close_write while the stream's write is on its way to the socket: refused, since the FIN
// would go out before the rest of the data. The data, then the FIN, arrive whole.
TEST_F(StalledWriterTest, FinNeverOvertakesAWriteOnItsWay) {
  constexpr size_t kSize = 300 * 1024;  // more than the first window: the write needs two batches
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [outs, ins] = co_await open_streams(1);
    CO_ASSERT(outs.size() == 1 && ins.size() == 1);
    Bytes data(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = pattern(i);
    wire->held_ = true;
    std::optional<Result<void>> written;
    asio::co_spawn(ex, [&]() -> awaitable<void> { written = co_await outs[0]->write_all(data); }, asio::detached);
    while (wire->waiting_ == 0) co_await pause(1ms);

    auto early = co_await outs[0]->close_write();
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_TRUE(early.error().is(Errc::invalid_input)) << early.error().full();
    }

    std::optional<Result<Bytes>> received;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      Bytes got, buf(64 * 1024);
      for (;;) {
        auto n = co_await ins[0]->read_some(buf);
        if (!n) {
          received = n.error().is(Errc::eof) ? Result<Bytes>(std::move(got)) : std::unexpected(n.error());
          co_return;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    }, asio::detached);
    wire->held_ = false;
    while (!written && !received) co_await pause(1ms);
    if (!written) {
      // The remote saw its stream end before all the data: the write can never finish.
      ADD_FAILURE() << "the stream ended before its data";
      outs[0]->reset();
      while (!written) co_await pause(1ms);
      co_return;
    }
    CO_ASSERT(*written) << written->error().full();
    CO_ASSERT(co_await outs[0]->close_write());
    while (!received) co_await pause(1ms);
    CO_ASSERT(*received) << received->error().full();
    EXPECT_EQ(received->value().size(), kSize);
    EXPECT_TRUE(received->value() == data);
  };
  run(task(), 30s);
}

// A short write (a protocol proposal, a request) queued behind other streams' bulk data goes
// out first in the next socket write.
TEST_F(StalledWriterTest, ShortWriteGoesAheadOfQueuedBulkData) {
  constexpr int kBulk = 3;
  constexpr uint32_t kShort = 10;
  auto task = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [outs, ins] = co_await open_streams(kBulk + 2);
    CO_ASSERT(outs.size() == kBulk + 2 && ins.size() == kBulk + 2);
    wire->held_ = true;
    Bytes first(64 * 1024, 1), bulk(256 * 1024, 2), tiny(kShort, 3);
    int done = 0;
    asio::co_spawn(ex, [&]() -> awaitable<void> { EXPECT_TRUE(co_await outs[0]->write_all(first)); ++done; }, asio::detached);
    while (wire->waiting_ == 0) co_await pause(1ms);  // the socket write carrying `first` is held

    for (int k = 1; k <= kBulk; ++k)
      asio::co_spawn(ex, [&, k]() -> awaitable<void> { EXPECT_TRUE(co_await outs[k]->write_all(bulk)); ++done; }, asio::detached);
    asio::co_spawn(ex, [&]() -> awaitable<void> { EXPECT_TRUE(co_await outs[kBulk + 1]->write_all(tiny)); ++done; },
                   asio::detached);
    // The writes above have started (this strand runs them first) and so reached the
    // session's strand before this round trip through it ends.
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(client_strand, asio::use_awaitable);
    wire->held_ = false;
    while (done < kBulk + 2) co_await pause(1ms);

    std::vector<uint32_t> frames;
    {
      std::lock_guard lock(wire->mutex);
      frames = wire->data_frames;
    }
    CO_ASSERT(frames.size() >= 2);
    EXPECT_EQ(frames[0], first.size());
    EXPECT_EQ(frames[1], kShort) << "the short write waited behind bulk data";
  };
  run(task(), 30s);
}

// The real stack against a peer that stops reading its socket (small receive buffer, no recv)
// while answers are due on many streams: each answer's deadline ends its write, the session
// ends after its stall time and lets the connection go.
TEST(StalledWriterNetworkTest, PeerThatStopsReadingItsSocket) {
  constexpr int kStreams = 32;               // 32 windows of 256 KiB: more than the kernels hold
  constexpr size_t kAnswer = 256 * 1024;
  asio::io_context io;
  auto server_strand = asio::make_strand(io);
  auto peer_strand = asio::make_strand(io);
  UpgradeConfig server_config;
  server_config.yamux.write_stall_timeout = 1s;
  Upgrader upgrader(crypto::Ed25519Keypair::generate(), server_config);
  auto transport = std::make_shared<TcpTransport>(server_strand, TcpConfig{.port_reuse = false});
  auto listener = transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener) << listener.error().full();

  auto server_side = [&]() -> awaitable<void> {
    Multiaddr addr;
    for (;;) {
      auto e = co_await (*listener)->next();
      CO_ASSERT(e);
      if (auto* a = std::get_if<ListenerNewAddress>(&*e)) {
        addr = a->address;
        break;
      }
    }
    // The peer lives on its own strand; `peer` is set before `peer_ready`.
    std::shared_ptr<test::RawPeer> peer;
    std::atomic<bool> peer_ready{false};
    asio::co_spawn(peer_strand, [&]() -> awaitable<void> {
      auto p = co_await test::RawPeer::connect(peer_strand, addr, crypto::Ed25519Keypair::generate(), {},
                                               test::RawPeerSocket{.receive_buffer = 4096});
      if (!p) co_return;
      std::vector<ByteStreamPtr> opened;
      for (int k = 0; k < kStreams; ++k) {
        auto s = co_await (*p)->open_bare();
        if (!s) co_return;
        opened.push_back(std::move(*s));
      }
      (*p)->stop_reading();
      peer = *p;
      peer_ready = true;
      // Its streams stay open, unread.
      while ((*p)->session().stream_count() > 0 && !(*p)->session().is_closed()) co_await pause(5ms);
    }, asio::detached);

    auto raw = co_await (*listener)->next();
    CO_ASSERT(raw && std::holds_alternative<RawConnection>(*raw));
    auto conn = co_await upgrader.upgrade_inbound(std::get<RawConnection>(std::move(*raw)), server_strand);
    CO_ASSERT(conn) << conn.error().full();
    auto session = conn->session;

    std::vector<ByteStreamPtr> streams;
    for (int k = 0; k < kStreams; ++k) {
      auto s = co_await session->accept_stream();
      CO_ASSERT(s) << s.error().full();
      streams.push_back(std::move(*s));
    }
    // The peer has opened them all; its reads have stopped.
    while (!peer_ready) co_await pause(1ms);

    Bytes answer(kAnswer, 0x77);
    std::vector<std::optional<Result<void>>> results(kStreams);
    auto ex = co_await asio::this_coro::executor;
    for (int k = 0; k < kStreams; ++k) {
      asio::co_spawn(ex, [&, k]() -> awaitable<void> {
        results[k] = co_await with_deadline(*streams[k], 500ms, streams[k]->write_all(answer), "answer");
      }, asio::detached);
    }
    while (!std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }))
      co_await pause(5ms);
    int timed_out = 0;
    for (auto& r : results)
      if (!*r && r->error().is(Errc::timeout)) ++timed_out;
    EXPECT_GT(timed_out, 0) << "the peer's kernel took every answer: the test did not stall the socket";
    streams.clear();
    while (session->stream_count() != 0) co_await pause(5ms);

    // Nothing more is written, yet the socket write under way never finishes: the stall time
    // ends the session, and the peer, reading again, sees its connection end.
    while (!session->is_closed()) co_await pause(5ms);
    auto more = co_await session->open_stream();
    EXPECT_FALSE(more);
    asio::post(peer_strand, [peer] { peer->resume_reading(); });
    while (!peer->session().is_closed()) co_await pause(5ms);
    (*listener)->close();
  };

  auto fut = asio::co_spawn(server_strand, server_side(), asio::use_future);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  const bool done = fut.wait_for(60s) == std::future_status::ready;
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(done) << "hung";
  fut.get();
}

}  // namespace
}  // namespace libp2p::yamux
