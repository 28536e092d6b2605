// A raw socket plays a broken or hostile remote: the session must end with a GoAway naming a
// protocol error, and other sessions must not notice.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/muxer/yamux/frame.hpp"
#include "libp2p/muxer/yamux/tests/session_fixture.hpp"

namespace libp2p::yamux {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Bytes frame(uint8_t version, uint8_t type, uint16_t fl, uint32_t id, uint32_t length, size_t payload = 0) {
  Bytes out(kHeaderSize + payload, 0xab);
  encode_header({version, type, fl, id, length}, out.data());
  return out;
}
Bytes frame(FrameType type, uint16_t fl, uint32_t id, uint32_t length, size_t payload = 0) {
  return frame(kVersion, static_cast<uint8_t>(type), fl, id, length, payload);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads frames from the session until its GoAway; returns the code.
awaitable<Result<uint32_t>> read_go_away(ByteStream& raw) {
  uint8_t h[kHeaderSize];
  for (;;) {
    if (auto r = co_await read_exact(raw, MutableBytesView(h, kHeaderSize)); !r) co_return std::unexpected(r.error());
    auto hdr = decode_header(h);
    if (hdr.type == static_cast<uint8_t>(FrameType::go_away)) co_return hdr.length;
    if (hdr.type == static_cast<uint8_t>(FrameType::data)) {
      Bytes skip(hdr.length);
      if (auto r = co_await read_exact(raw, skip); !r) co_return std::unexpected(r.error());
    }
  }
}

class HostileFramesTest : public testing::SessionFixture {};

TEST_F(HostileFramesTest, ProtocolViolationsEndOnlyThatSession) {
  constexpr uint32_t kWindow = 256 * 1024;
  auto open1 = frame(FrameType::window_update, flags::syn, 1, 0);  // we are the client: odd ids
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"bad version", frame(1, 0, 0, 1, 0)},
      {"unknown type", frame(0, 9, 0, 0, 0)},
      {"garbage header", Bytes{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44}},
      // Headers alone: the session must judge a frame before reading its payload.
      {"data beyond window", frame(FrameType::data, flags::syn, 1, kWindow + 1)},
      {"huge length", open1 + frame(FrameType::data, 0, 1, 0xffffffff)},
      {"data for unknown stream", frame(FrameType::data, 0, 5, 4)},
      {"SYN with the session's own id parity", frame(FrameType::window_update, flags::syn, 2, 0)},
      {"stream id reused", open1 + frame(FrameType::window_update, flags::syn, 1, 0)},
      {"data after FIN", open1 + frame(FrameType::window_update, flags::fin, 1, 0) + frame(FrameType::data, 0, 1, 1)},
      {"window overflow", open1 + frame(FrameType::window_update, 0, 1, 0xffffffff)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();  // a healthy pair, to show it is untouched
    auto [raw, theirs] = testing::tcp_pair(io);
    auto victim = Session::create(boost::asio::make_strand(io), std::move(theirs), false);
    auto task = [&]() -> awaitable<void> {
      CO_ASSERT(co_await raw->write_all(c.bytes)) << c.name;
      auto code = co_await read_go_away(*raw);
      CO_ASSERT(code) << c.name << ": " << code.error().full();
      EXPECT_EQ(*code, static_cast<uint32_t>(GoAwayCode::protocol_error));
      auto acc = co_await victim->accept_stream();
      CO_ASSERT(!acc);
      EXPECT_TRUE(acc.error().is(Errc::protocol_violation) || acc.error().is(Errc::frame_too_large))
          << c.name << ": " << acc.error().full();
      EXPECT_TRUE(victim->is_closed());

      // The healthy pair still talks.
      auto out = co_await client->open_stream();
      CO_ASSERT(out);
      CO_ASSERT(co_await (*out)->write_all(as_bytes("ok")));
      auto in = co_await server->accept_stream();
      CO_ASSERT(in);
      uint8_t b[2];
      EXPECT_TRUE(co_await read_exact(**in, b));
    };
    run(task());
  }
}

TEST_F(HostileFramesTest, PingFloodFromARemoteThatNeverReadsIsCut) {
  auto [raw, theirs] = testing::tcp_pair(io);
  // Small socket buffers, so the unread pongs back up quickly.
  raw->socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  theirs->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
  Config quick;
  quick.close_timeout = std::chrono::milliseconds(100);
  auto victim = Session::create(boost::asio::make_strand(io), std::move(theirs), false, quick);
  auto task = [&]() -> awaitable<void> {
    // Pings that are never read back: the pongs pile up until the session gives up.
    Bytes burst;
    for (int i = 0; i < 1000; ++i) burst = burst + frame(FrameType::ping, flags::syn, 0, i);
    for (int round = 0; round < 2000 && !victim->is_closed(); ++round) {
      if (!co_await raw->write_all(burst)) break;
    }
    EXPECT_TRUE(victim->is_closed());
    EXPECT_FALSE(co_await victim->accept_stream());
  };
  run(task());
}

}  // namespace
}  // namespace libp2p::yamux
