// The secured channel end to end over real loopback TCP.

#include "libp2p/security/noise/noise.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/noise_identity.hpp"
#include "libp2p/security/noise/noise_stream.hpp"
#include "libp2p/transport/tcp_stream.hpp"

namespace libp2p::noise {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sits between a peer and its socket: records what the peer sends and, once armed, flips
// one bit of what it receives, as an attacker on the path would.
class TamperingStream final : public ByteStream {
 public:
  // Held jointly by the test and the stream: the stream is moved into the handshake, so this is
  // the way left for the test to arm it and to see what was sent.
  struct Control {
    bool armed = false;
    size_t flip_at = 10;  // counted in received bytes from the moment of arming
    size_t received_since_armed = 0;
    // All bytes passed to write_all, armed or not, handshake included.
    Bytes sent;
  };

  TamperingStream(ByteStreamPtr inner, std::shared_ptr<Control> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    auto n = co_await inner_->read_some(buf);
    if (n && control_->armed) {
      const size_t start = control_->received_since_armed;
      // Flips only in the read that covers flip_at. With flip_at 10 and reads of 8 bytes, the
      // first covers 0 to 7 and the second starts at 8, so buf[2] changes.
      if (control_->flip_at >= start && control_->flip_at < start + *n) buf[control_->flip_at - start] ^= 0x04;
      control_->received_since_armed += *n;
    }
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    control_->sent.insert(control_->sent.end(), data.begin(), data.end());
    co_return co_await inner_->write_all(data);
  }
  awaitable<Result<void>> close_write() override { co_return co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<Control> control_;
};

// Runs both ends of a connection on one thread: tests spawn coroutines on io_, call run(), then
// look at the optionals the coroutines fill. An optional still empty after run() means that its
// coroutine did not finish. alice_ dials and bob_ listens throughout.
class NoiseTest : public ::testing::Test {
 protected:
  // A connected pair of loopback TCP streams: {dialer side, listener side}; with
  // `buffers`, the kernel holds that much of a write that nobody reads yet.
  std::pair<ByteStreamPtr, ByteStreamPtr> tcp_pair(int buffers = 0) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // An accepted socket takes its buffer size from the listening one, so the option is set there
    // before a connection exists.
    if (buffers > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(buffers));
    tcp::socket client(io_);
    if (buffers > 0) {
      client.open(tcp::v4());
      client.set_option(asio::socket_base::send_buffer_size(buffers));
    }
    // A blocking connect before accept works on one thread, since the kernel completes the
    // connection for a listening socket and queues it.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    return {std::make_unique<TcpStream>(std::move(client)), std::make_unique<TcpStream>(std::move(server))};
  }

  // out is written to from inside run(), so it must outlive that call.
  template <class T>
  void spawn(awaitable<T> task, std::optional<T>& out) {
    // Results need not be default-constructible, so they are stored from inside.
    auto store = [](awaitable<T> t, std::optional<T>& o) -> awaitable<void> { o.emplace(co_await std::move(t)); };
    asio::co_spawn(io_, store(std::move(task), out), [](std::exception_ptr e) {
      // Rethrown here, an exception leaves io_.run_for and fails the test and not just the
      // coroutine.
      if (e) std::rethrow_exception(e);
    });
  }

  // Runs everything spawned so far; the limit only guards against a hang.
  void run() {
    // After running out of work an io_context stays stopped, and a second run would return at once
    // without this; several tests call run() again on the same connection.
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
  }

  // Both handshakes at once over `dialer` / `listener`.
  std::pair<Result<SecuredConnection>, Result<SecuredConnection>> handshake(
      ByteStreamPtr dialer, ByteStreamPtr listener, std::optional<PeerId> expected = std::nullopt) {
    std::optional<Result<SecuredConnection>> out, in;
    // Both sides are spawned before run(), as each waits for messages of the other.
    spawn(secure_outbound(std::move(dialer), alice_, expected), out);
    spawn(secure_inbound(std::move(listener), bob_), in);
    run();
    if (!out || !in) throw std::runtime_error("handshake did not finish");
    return {std::move(*out), std::move(*in)};
  }

  std::pair<SecuredConnection, SecuredConnection> connected() {
    auto [d, l] = tcp_pair();
    auto [out, in] = handshake(std::move(d), std::move(l));
    // Throws where a test would assert, because gtest's ASSERT macros need a function returning
    // void.
    if (!out || !in) throw std::runtime_error("handshake failed");
    return {std::move(*out), std::move(*in)};
  }

  asio::io_context io_;
  crypto::Ed25519Keypair alice_ = crypto::Ed25519Keypair::generate();
  crypto::Ed25519Keypair bob_ = crypto::Ed25519Keypair::generate();
};

TEST_F(NoiseTest, HandshakeLearnsBothIdentities) {
  auto [a, b] = connected();
  EXPECT_EQ(a.remote_key, bob_.public_key());
  EXPECT_EQ(a.remote_peer, PeerId::from_public_key(bob_.public_key()));
  EXPECT_EQ(b.remote_key, alice_.public_key());
  EXPECT_EQ(b.remote_peer, PeerId::from_public_key(alice_.public_key()));

  // The expected id given by the dialer is accepted when it is right.
  auto [d, l] = tcp_pair();
  auto [out, in] = handshake(std::move(d), std::move(l), PeerId::from_public_key(bob_.public_key()));
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_TRUE(in) << in.error().full();
}

// Keys made ahead leave the stock once: no two handshakes of one identity, nor of its copies,
// ever get the same ephemeral key, whether the stock was filled here, on an executor, or ran
// empty.
TEST(NoiseIdentityTest, EphemeralKeysAreNeverHandedOutTwice) {
  asio::io_context io;
  NoiseIdentity identity(crypto::Ed25519Keypair::generate());
  const NoiseIdentity copy = identity;
  std::set<Key> seen;
  size_t taken = 0;
  auto take = [&](const NoiseIdentity& from, size_t n) {
    // The set drops a repeated key while taken counts it, so the two agree at the end only if no
    // key came twice: 1, then kEphemeralStock + 1, then kEphemeralStock keys.
    for (size_t i = 0; i < n; ++i, ++taken) seen.insert(from.take_ephemeral().public_key);
  };
  take(identity, 1);  // nothing stocked yet: made on the spot
  identity.restock_ephemerals();
  take(copy, NoiseIdentity::kEphemeralStock + 1);  // the stock, shared with the copy, then one more
  copy.restock_ephemerals_on(io.get_executor());
  // Runs the work queued by the call above, so that the next keys come from a stock filled on the
  // executor.
  io.run();
  take(identity, NoiseIdentity::kEphemeralStock);
  EXPECT_EQ(seen.size(), taken);
}

TEST_F(NoiseTest, WrongExpectedPeerFailsAndResetsConnection) {
  const PeerId other = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  const PeerId bob = PeerId::from_public_key(bob_.public_key());
  auto [d, l] = tcp_pair();
  auto [out, in] = handshake(std::move(d), std::move(l), other);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(Errc::peer_id_mismatch));
  EXPECT_EQ(out.error().message(), "peer id mismatch: expected " + other.to_string() + ", got " + bob.to_string());
  // The listener was waiting for message 3 and sees the connection go away.
  EXPECT_FALSE(in);
}

// The sizes are used in turn and start over, with the last piece cut to what is left: 12 bytes
// with sizes 5 and 3 go out as 5, 3, 4. Then the write side is closed, which is what lets
// read_to_eof finish.
awaitable<Result<void>> write_chunks(ByteStream& s, BytesView data, std::vector<size_t> sizes) {
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
    if (auto r = co_await s.write_all(data.subspan(pos, n)); !r) co_return r;
    pos += n;
  }
  co_return co_await s.close_write();
}

// Each read is offered the next of the sizes as room and may return less. A clean end gives
// everything read; any other error gives only the error, and the bytes before it are lost.
awaitable<Result<Bytes>> read_to_eof(ByteStream& s, std::vector<size_t> sizes) {
  Bytes got;
  Bytes buf(*std::max_element(sizes.begin(), sizes.end()));
  for (size_t i = 0;; ++i) {
    auto n = co_await s.read_some(MutableBytesView(buf.data(), sizes[i % sizes.size()]));
    if (!n) {
      if (n.error().is(Errc::eof)) co_return got;
      co_return fail(std::move(n).error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST_F(NoiseTest, ManyWritesArriveIntactBothWaysAtOnce) {
  auto [a, b] = connected();
  std::mt19937_64 rng(1234);
  auto random_bytes = [&](size_t n) {
    Bytes v(n);
    for (auto& c : v) c = static_cast<uint8_t>(rng());
    return v;
  };
  // Writes straddle the frame limit (65519 plaintext bytes) and the 1 MiB batch.
  const std::vector<size_t> write_sizes = {1, 65519, 3, 65520, 4 << 20, 17, 131038, 1 << 20, 1000, (1 << 20) + 1, 2};
  // Reads of 1, 7 or 16 bytes take a frame apart over several calls, while 300000 or 1 MiB have
  // room for several frames at once.
  const std::vector<size_t> read_sizes = {1, 65536, 7, 300000, 16, 65519, 1 << 20, 100};
  const Bytes a_to_b = random_bytes(12 << 20), b_to_a = random_bytes(9 << 20);

  std::optional<Result<void>> wa, wb;
  std::optional<Result<Bytes>> ra, rb;
  // All four run interleaved. This much data is more than socket buffers normally hold, so a
  // writer finishes only if the reader at the other end makes progress meanwhile.
  spawn(write_chunks(*a.stream, a_to_b, write_sizes), wa);
  spawn(write_chunks(*b.stream, b_to_a, {5, 1 << 21, 65518, 12345}), wb);
  spawn(read_to_eof(*b.stream, read_sizes), rb);
  spawn(read_to_eof(*a.stream, {100000, 3, 65535}), ra);
  run();
  ASSERT_TRUE(wa && wb && ra && rb);
  ASSERT_TRUE(*wa) << wa->error().full();
  ASSERT_TRUE(*wb) << wb->error().full();
  ASSERT_TRUE(*rb) << rb->error().full();
  ASSERT_TRUE(*ra) << ra->error().full();
  EXPECT_TRUE(**rb == a_to_b);
  EXPECT_TRUE(**ra == b_to_a);
}

// Parts handed over together are sealed as one byte sequence: frames span parts, empty parts
// vanish, and a sequence longer than one write batch goes out in several.
TEST_F(NoiseTest, GatheredPartsArriveAsOneSequence) {
  struct Case {
    const char* name;
    std::vector<size_t> part_sizes;
  };
  // With 65519 plaintext bytes to a frame, 300 parts of 12 bytes make 3600 bytes in a single
  // frame, and the last case adds up to exactly five full frames.
  const std::vector<Case> cases = {
      {"many small parts in one frame", std::vector<size_t>(300, 12)},
      {"header-sized parts around payloads", {12, 262144, 12, 12, 65519, 12, 1}},
      {"empty parts between others", {0, 5, 0, 0, 65519, 0, 65520, 0}},
      {"more than one write batch", {3, (1 << 20) + 7, 12, 3 << 20, 5}},
      {"parts ending on frame boundaries", {65519, 65519, 131038, 65519}},
  };
  std::mt19937_64 rng(99);
  for (const auto& c : cases) {
    // Each case needs a new connection because send() closes the write side.
    auto [a, b] = connected();
    std::vector<Bytes> parts;
    Bytes whole;
    for (size_t n : c.part_sizes) {
      Bytes p(n);
      for (auto& x : p) x = static_cast<uint8_t>(rng());
      whole.insert(whole.end(), p.begin(), p.end());
      parts.push_back(std::move(p));
    }
    // A lambda coroutine refers to its captures through the lambda object, so send is a named
    // variable that lives past run(); a temporary would be gone by the time the coroutine resumes.
    auto send = [&]() -> awaitable<Result<void>> {
      // The views point into parts, which stays unchanged until run() has returned.
      std::vector<BytesView> views(parts.begin(), parts.end());
      if (auto r = co_await a.stream->write_parts(views); !r) co_return r;
      co_return co_await a.stream->close_write();
    };
    std::optional<Result<void>> sent;
    std::optional<Result<Bytes>> got;
    spawn(send(), sent);
    spawn(read_to_eof(*b.stream, {65536, 12, 300000}), got);
    run();
    ASSERT_TRUE(sent && got) << c.name;
    ASSERT_TRUE(*sent) << c.name << ": " << sent->error().full();
    ASSERT_TRUE(*got) << c.name << ": " << got->error().full();
    EXPECT_TRUE(**got == whole) << c.name;
  }
}

TEST_F(NoiseTest, CloseWriteGivesRemoteEofAndKeepsTheOtherDirection) {
  auto [a, b] = connected();
  std::optional<Result<Bytes>> at_b, at_a;
  std::optional<Result<void>> from_b;
  auto scenario = [&]() -> awaitable<Result<void>> {
    if (auto r = co_await a.stream->write_all(as_bytes("last words")); !r) co_return r;
    if (auto r = co_await a.stream->close_write(); !r) co_return r;
    co_return Result<void>{};
  };
  std::optional<Result<void>> done;
  spawn(scenario(), done);
  spawn(read_to_eof(*b.stream, {4096}), at_b);
  run();
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(at_b && *at_b) << at_b->error().full();
  EXPECT_EQ(as_string(**at_b), "last words");

  // a has closed its write side, yet must still receive: the close ends one direction only.
  spawn(write_chunks(*b.stream, as_bytes("reply"), {100}), from_b);
  spawn(read_to_eof(*a.stream, {4096}), at_a);
  run();
  ASSERT_TRUE(from_b && *from_b);
  ASSERT_TRUE(at_a && *at_a) << at_a->error().full();
  EXPECT_EQ(as_string(**at_a), "reply");
}

TEST_F(NoiseTest, FlippedCiphertextBitFailsTheRead) {
  auto [d, l] = tcp_pair();
  auto control = std::make_shared<TamperingStream::Control>();
  auto [out, in] = handshake(std::move(d), std::make_unique<TamperingStream>(std::move(l), control));
  ASSERT_TRUE(out && in);
  // Armed after the handshake, so counting starts at the first data frame: byte 10 is past the
  // 2-byte length, in the ciphertext, and the frame keeps its length.
  control->armed = true;

  std::optional<Result<void>> written;
  std::optional<Result<Bytes>> got;
  spawn(write_chunks(*out->stream, Bytes(1000, 0x55), {1000}), written);
  spawn(read_to_eof(*in->stream, {4096}), got);
  run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got) << "tampered data was accepted";
  EXPECT_TRUE(got->error().is(Errc::protocol_violation)) << got->error().full();

  // The channel stays unusable afterwards.
  std::optional<Result<Bytes>> again;
  spawn(read_to_eof(*in->stream, {4096}), again);
  run();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Frames sealed in parallel and frames sealed one by one are the same on the wire: either
// kind of writer is read by either kind of reader.
TEST_F(NoiseTest, ParallelAndOneByOneFramesAgree) {
  struct Case {
    const char* name;
    bool parallel_writer, parallel_reader;
  };
  const Case cases[] = {
      {"parallel writer, one-by-one reader", true, false},
      {"one-by-one writer, parallel reader", false, true},
  };
  std::mt19937_64 rng(7);
  Bytes data((3 << 20) + 11);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  for (const auto& c : cases) {
    auto [d, l] = tcp_pair();
    // The handshakes read their settings when they finish, so these outlive them.
    const NoiseConfig writer{.parallel_frames = c.parallel_writer}, reader{.parallel_frames = c.parallel_reader};
    std::optional<Result<SecuredConnection>> out, in;
    spawn(secure_outbound(std::move(d), alice_, std::nullopt, writer), out);
    spawn(secure_inbound(std::move(l), bob_, reader), in);
    run();
    ASSERT_TRUE(out && *out && in && *in) << c.name;
    std::optional<Result<void>> written;
    std::optional<Result<Bytes>> got;
    // The sizes give writes of one frame and of many: 65519 bytes fill exactly one, 131039 need
    // three, 1 MiB needs 17.
    spawn(write_chunks(*(*out)->stream, data, {300000, 65519, 5, 1 << 20, 131039}), written);
    spawn(read_to_eof(*(*in)->stream, {1 << 20, 12, 70000, 262144}), got);
    run();
    ASSERT_TRUE(written && *written) << c.name;
    ASSERT_TRUE(got && *got) << c.name << ": " << got->error().full();
    EXPECT_TRUE(**got == data) << c.name;
  }
}

// Frames that arrive together are opened together; a corrupted one among them ends the
// channel exactly there: the frames before it are delivered whole, nothing after it is.
TEST_F(NoiseTest, CorruptedFrameAmongSeveralInHandEndsTheChannelThere) {
  struct Case {
    const char* name;
    // Counted from 0, which makes it also the number of whole frames that must arrive before the
    // error.
    size_t bad_frame;
    size_t read_size;
  };
  const std::vector<Case> cases = {
      {"first of five, large reads", 0, 1 << 20},
      {"third of five, large reads", 2, 1 << 20},
      {"last of five, large reads", 4, 1 << 20},
      {"third of five, reads of two frames and a bit", 2, 2 * kMaxFramePlaintext + 100},
      {"fourth of five, reads smaller than a frame", 3, 50000},
  };
  Bytes data(5 * kMaxFramePlaintext);
  // i * 7 repeats every 256 bytes; the shifted term changes the pattern every 2048, so that data
  // lost or moved between frames shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  for (const auto& c : cases) {
    // Nothing reads while the five frames are written: 5 * 65537 = 327685 bytes must fit into the
    // kernel's buffers, or the writer would be stuck until the time limit.
    auto [d, l] = tcp_pair(4 << 20);
    auto control = std::make_shared<TamperingStream::Control>();
    auto [out, in] = handshake(std::move(d), std::make_unique<TamperingStream>(std::move(l), control));
    ASSERT_TRUE(out && in) << c.name;
    control->armed = true;
    // Skips the whole frames before the bad one and lands 1000 bytes into it, behind its length:
    // for frame 2, 2 * 65537 + 1000 = 132074.
    control->flip_at = c.bad_frame * (kFrameHeaderSize + kMaxFrameCiphertext) + 1000;

    // All five frames are on their way before the reader starts, so reads find several.
    std::optional<Result<void>> written;
    spawn(write_chunks(*out->stream, data, {data.size()}), written);
    run();
    ASSERT_TRUE(written && *written) << c.name;

    Bytes got;
    std::optional<Result<void>> ended;
    // read_to_eof would drop the bytes read before the error, and those are what this test checks.
    auto read_all = [&]() -> awaitable<Result<void>> {
      Bytes buf(c.read_size);
      for (;;) {
        auto n = co_await in->stream->read_some(buf);
        if (!n) co_return fail(std::move(n).error());
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    };
    spawn(read_all(), ended);
    run();
    ASSERT_TRUE(ended) << c.name;
    ASSERT_FALSE(*ended) << c.name;
    EXPECT_TRUE(ended->error().is(Errc::protocol_violation)) << c.name << ": " << ended->error().full();
    // Checked first because std::equal below reads as many bytes of data as got holds. For
    // bad_frame 3 it is 3 * 65519 = 196557 bytes.
    ASSERT_EQ(got.size(), c.bad_frame * kMaxFramePlaintext) << c.name;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.name;
  }
}

TEST_F(NoiseTest, FramesOnTheWireAreLengthPrefixedCiphertexts) {
  auto [d, l] = tcp_pair();
  auto control = std::make_shared<TamperingStream::Control>();
  auto [out, in] = handshake(std::make_unique<TamperingStream>(std::move(d), control), std::move(l));
  ASSERT_TRUE(out && in);
  // What the dialer sent during the handshake; its data frames start at this offset.
  const size_t handshake_bytes = control->sent.size();

  // 70000 bytes: one maximal frame (65519 + tag) and one of the rest.
  std::optional<Result<void>> written;
  std::optional<Result<Bytes>> got;
  spawn(write_chunks(*out->stream, Bytes(70000, 1), {70000}), written);
  spawn(read_to_eof(*in->stream, {70000}), got);
  run();
  ASSERT_TRUE(got && *got);
  const Bytes& wire = control->sent;
  // The rest is 70000 - 65519 = 4481 bytes, 4497 with its 16-byte tag. Closing the write side adds
  // nothing to the count.
  ASSERT_EQ(wire.size(), handshake_bytes + 2 + 65535 + 2 + (70000 - 65519) + 16);
  EXPECT_EQ(wire[handshake_bytes], 0xff);
  EXPECT_EQ(wire[handshake_bytes + 1], 0xff);
  const size_t second = handshake_bytes + 2 + 65535;
  // The length is big-endian and counts the tag: 4497 is 0x11, 0x91.
  EXPECT_EQ((size_t{wire[second]} << 8) | wire[second + 1], 70000 - 65519 + 16);
}

// A peer that sends fixed bytes, then half-closes, and ignores everything it receives.
awaitable<Result<void>> scripted_peer(ByteStream& s, Bytes script, bool close) {
  if (!script.empty()) {
    if (auto r = co_await s.write_all(script); !r) co_return r;
  }
  if (close) {
    if (auto r = co_await s.close_write(); !r) co_return r;
  }
  uint8_t sink[4096];
  // Reads until the tested side closes or resets the connection, so the end of this coroutine
  // tells the caller that it did.
  while (co_await s.read_some(sink)) {
  }
  co_return Result<void>{};
}

TEST_F(NoiseTest, HandshakeAgainstGarbageOrTruncatedPeerFailsCleanly) {
  std::mt19937 rng(99);
  Bytes garbage(300);
  for (auto& c : garbage) c = static_cast<uint8_t>(rng());
  // Puts the 2-byte big-endian length in front, so a body of 300 bytes starts with 0x01, 0x2c.
  auto framed = [](Bytes body) {
    Bytes out(2 + body.size());
    out[0] = static_cast<uint8_t>(body.size() >> 8);
    out[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
  };
  // The length promises 96 bytes, but after the cut only 48 follow it.
  Bytes truncated = framed(Bytes(96, 7));
  truncated.resize(50);
  struct Case {
    const char* name;
    Role tested;
    Bytes script;
  };
  const std::vector<Case> cases = {
      {"responder, silent peer", Role::responder, {}},
      {"responder, garbage", Role::responder, garbage},
      {"responder, one length byte", Role::responder, {0x00}},
      {"responder, message 1 too short", Role::responder, framed(Bytes(31, 1))},
      {"responder, message 1 cut off", Role::responder, truncated},
      {"responder, good message 1 then bad message 3", Role::responder,
       [&] {
         // Message 1 is a bare key with nothing to authenticate it, so 32 made-up bytes pass and
         // the responder fails only at message 3.
         Bytes s = framed(Bytes(32, 9));
         Bytes m3 = framed(Bytes(120, 3));
         s.insert(s.end(), m3.begin(), m3.end());
         return s;
       }()},
      {"initiator, silent peer", Role::initiator, {}},
      {"initiator, garbage", Role::initiator, garbage},
      {"initiator, message 2 cut off", Role::initiator, truncated},
      {"initiator, message 2 of zeros", Role::initiator, framed(Bytes(200, 0))},
      {"initiator, empty message 2", Role::initiator, framed({})},
  };
  for (const auto& c : cases) {
    auto [d, l] = tcp_pair();
    ByteStreamPtr& tested = c.tested == Role::initiator ? d : l;
    ByteStreamPtr& fake = c.tested == Role::initiator ? l : d;
    // The fake end stays owned here, since scripted_peer takes only a reference and works on it
    // during run().
    ByteStreamPtr fake_owned = std::move(fake);
    std::optional<Result<SecuredConnection>> result;
    std::optional<Result<void>> peer;
    if (c.tested == Role::initiator) spawn(secure_outbound(std::move(tested), alice_, std::nullopt), result);
    else spawn(secure_inbound(std::move(tested), bob_), result);
    // The half-close after the script gives the tested side an end of data, so that it need not
    // wait for bytes that never come.
    spawn(scripted_peer(*fake_owned, c.script, true), peer);
    run();
    ASSERT_TRUE(result) << c.name << ": handshake hung";
    EXPECT_FALSE(*result) << c.name;
    EXPECT_TRUE(peer) << c.name << ": the connection was not closed";
  }
}

}  // namespace
}  // namespace libp2p::noise
