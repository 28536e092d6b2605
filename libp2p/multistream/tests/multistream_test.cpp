/*
 * Tests both sides of the negotiation, against each other and against scripted bytes. negotiate()
 * runs select_outbound and select_inbound concurrently on one connection, while against_raw()
 * plays a prepared remote to one side and can collect its replies. The remaining tests script one
 * end by hand to pin down what is on the wire and that nothing behind the negotiation is
 * swallowed. The fixture's pair serves one negotiation, so tests that need several replace it in
 * between.
 */
#include "libp2p/multistream/multistream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/multistream/message.hpp"
#include "libp2p/multistream/tests/tcp_pair.hpp"

namespace libp2p::multistream {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::make_tcp_pair;
using testing::run;
using Strings = std::vector<std::string>;

// The length counts the newline: message("/x") is the four bytes 3, '/', 'x', '\n'.
Bytes message(std::string_view text) {
  Bytes out;
  append_message(out, text);
  return out;
}

struct Outcome {
  Result<std::string> dialer;
  Result<std::string> listener;
};

class MultistreamTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  testing::TcpPair pair = make_tcp_pair(io);

  // The two sides must run together because each waits for the other's messages. The string
  // vectors are parameters of this function and outlive the spans made from them, as run() returns
  // only when both sides are done or by throwing.
  Outcome negotiate(Strings proposals, Strings supported) {
    auto both = [&]() -> awaitable<Outcome> {
      auto dial = [&]() -> awaitable<Result<std::string>> {
        auto r = co_await select_outbound(*pair.dialer, proposals);
        // The listener keeps reading after a refusal; let it see the end.
        if (!r) pair.dialer->reset();
        co_return r;
      };
      auto listen = [&]() -> awaitable<Result<std::string>> {
        co_return co_await select_inbound(*pair.listener, supported);
      };
      // A refused dialer returns an error rather than throwing, so && still waits for the listener
      // to finish by itself.
      auto [d, l] = co_await (dial() && listen());
      co_return Outcome{std::move(d), std::move(l)};
    };
    return run(io, both());
  }

  // Feeds raw bytes to the side under test and records what it answered.
  template <class Side>
  Result<std::string> against_raw(Bytes remote_bytes, Side side, Bytes* answered = nullptr) {
    auto task = [&]() -> awaitable<Result<std::string>> {
      if (auto w = co_await pair.dialer->write_all(remote_bytes); !w) co_return std::unexpected(w.error());
      // With the write side closed, a side that wants more than the script holds gets eof instead
      // of waiting forever.
      co_await pair.dialer->close_write();
      auto r = co_await side(*pair.listener);
      // The loop below reads until an error, so the tested side's end must be shut first. The
      // result is already in r and is not affected.
      pair.listener->reset();
      if (answered) {
        uint8_t buf[4096];
        for (;;) {
          auto n = co_await pair.dialer->read_some(buf);
          if (!n) break;
          answered->insert(answered->end(), buf, buf + *n);
        }
      }
      co_return r;
    };
    return run(io, task());
  }
};

TEST_F(MultistreamTest, AgreesOnFirstCommonProtocol) {
  // In the last case "/a" is answered with "na" and "/b" is accepted, so "/c" is not proposed even
  // though the listener lists it first.
  struct Case {
    Strings proposals, supported;
    std::string chosen;
  } cases[] = {
      {{"/noise"}, {"/noise"}, "/noise"},
      {{"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},  // fallback after "na"
      {{"/a", "/b", "/c"}, {"/c", "/b"}, "/b"},         // the dialer's order wins
  };
  for (const auto& c : cases) {
    io.restart();
    pair = make_tcp_pair(io);
    auto out = negotiate(c.proposals, c.supported);
    ASSERT_TRUE(out.dialer) << out.dialer.error().full();
    ASSERT_TRUE(out.listener) << out.listener.error().full();
    EXPECT_EQ(*out.dialer, c.chosen);
    EXPECT_EQ(*out.listener, c.chosen);
  }
}

TEST_F(MultistreamTest, NoCommonProtocolIsUnsupported) {
  auto out = negotiate({"/a", "/b"}, {"/c"});
  ASSERT_FALSE(out.dialer);
  EXPECT_EQ(out.dialer.error().code(), Errc::unsupported);
  // Just the failure is checked here: the listener was waiting for another proposal when the
  // dialer reset the connection.
  EXPECT_FALSE(out.listener);
}

TEST_F(MultistreamTest, LaterBytesReachTheNextReaderIntact) {
  // The dialer writes its application bytes right behind the negotiation, without waiting.
  Bytes payload = to_bytes("hello after negotiation");
  // Header, proposal and payload leave in a single write, so they can arrive together. If
  // select_inbound read past the proposal's newline, the start of the payload would be missing
  // from the read that follows it.
  auto task = [&]() -> awaitable<Result<Bytes>> {
    auto dial = [&]() -> awaitable<Result<void>> {
      Strings protos{"/echo/1"};
      Bytes all = message(kProtocolId);
      auto p = message("/echo/1");
      all.insert(all.end(), p.begin(), p.end());
      all.insert(all.end(), payload.begin(), payload.end());
      co_return co_await pair.dialer->write_all(all);
    };
    auto listen = [&]() -> awaitable<Result<Bytes>> {
      Strings supported{"/echo/1"};
      auto chosen = co_await select_inbound(*pair.listener, supported);
      if (!chosen) co_return std::unexpected(chosen.error());
      Bytes got(payload.size());
      auto r = co_await read_exact(*pair.listener, got);
      if (!r) co_return std::unexpected(r.error());
      co_return got;
    };
    auto [d, l] = co_await (dial() && listen());
    if (!d) co_return std::unexpected(d.error());
    co_return l;
  };
  auto got = run(io, task());
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, payload);

  // And the dialer side: the listener's echo followed at once by data.
  pair = make_tcp_pair(io);
  auto task2 = [&]() -> awaitable<Result<Bytes>> {
    Bytes all = message(kProtocolId);
    auto p = message("/echo/1");
    all.insert(all.end(), p.begin(), p.end());
    all.insert(all.end(), payload.begin(), payload.end());
    // No concurrency is needed here: the whole answer fits in the socket buffers and waits there
    // until select_outbound reads it.
    if (auto w = co_await pair.listener->write_all(all); !w) co_return std::unexpected(w.error());
    Strings protos{"/echo/1"};
    auto chosen = co_await select_outbound(*pair.dialer, protos);
    if (!chosen) co_return std::unexpected(chosen.error());
    Bytes got(payload.size());
    auto r = co_await read_exact(*pair.dialer, got);
    if (!r) co_return std::unexpected(r.error());
    co_return got;
  };
  auto got2 = run(io, task2());
  ASSERT_TRUE(got2) << got2.error().full();
  EXPECT_EQ(*got2, payload);
}

TEST_F(MultistreamTest, DialerSendsHeaderAndFirstProposalInOneWrite) {
  auto task = [&]() -> awaitable<Result<Bytes>> {
    auto dial = [&]() -> awaitable<Result<std::string>> {
      Strings protos{"/x"};
      co_return co_await select_outbound(*pair.dialer, protos);
    };
    auto peek = [&]() -> awaitable<Result<Bytes>> {
      // Both messages must be there before anything is answered.
      Bytes expected = message(kProtocolId);
      auto p = message("/x");
      expected.insert(expected.end(), p.begin(), p.end());
      // 24 bytes: 20 for the header message (length, 18 characters, newline) and 4 for "/x". A
      // dialer that held back its proposal until the header was answered would leave this read
      // short until run() gives up.
      Bytes got(expected.size());
      auto r = co_await read_exact(*pair.listener, got);
      // The dialer is still waiting for an answer. Cutting the connection makes it fail, which
      // lets && complete and is why d is expected to be an error.
      pair.listener->reset();
      if (!r) co_return std::unexpected(r.error());
      co_return got;
    };
    auto [d, got] = co_await (dial() && peek());
    EXPECT_FALSE(d);
    co_return got;
  };
  auto got = run(io, task());
  ASSERT_TRUE(got) << got.error().full();
  Bytes expected = message(kProtocolId);
  auto p = message("/x");
  expected.insert(expected.end(), p.begin(), p.end());
  EXPECT_EQ(*got, expected);
}

TEST_F(MultistreamTest, ListenerAnswersLs) {
  Bytes in = message(kProtocolId);
  for (auto m : {message("ls"), message("/b")}) in.insert(in.end(), m.begin(), m.end());
  Bytes answered;
  // select_inbound takes a span, so the list needs a named owner that lives until against_raw
  // returns.
  Strings supported{"/a", "/b"};
  auto r = against_raw(in, [&](ByteStream& s) { return select_inbound(s, supported); }, &answered);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "/b");
  // The reply to "ls" is a message whose text is itself a run of messages: 4 bytes each for "/a"
  // and "/b", then the outer newline, under a length of 9.
  Bytes list = message("/a");
  auto b = message("/b");
  list.insert(list.end(), b.begin(), b.end());
  Bytes expected = message(kProtocolId);
  for (auto m : {message(as_string(list)), message("/b")}) expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_EQ(answered, expected);
}

TEST_F(MultistreamTest, MalformedRemoteMessagesAreRefused) {
  auto raw = [](std::string_view s) { return to_bytes(s); };
  Bytes too_long;
  varint::append(too_long, kMaxMessageSize + 1);
  // The body is present in full, so the refusal comes from the size and not from a premature end.
  too_long.resize(too_long.size() + kMaxMessageSize + 1, 'a');
  Bytes huge_varint;
  // No body follows this length. It has to be refused on the number alone, as trying to read the
  // body would end in eof instead.
  varint::append(huge_varint, uint64_t{1} << 40);
  // The \x13 prefix is 19, the 18 characters of the protocol id plus the newline. "no newline"
  // puts an 'x' in the newline's place, and "ends inside message" supplies 6 of the 19 bytes. The
  // empty message passes its size explicitly because a plain literal would stop at the zero byte.
  struct Case {
    const char* name;
    Bytes bytes;
    Errc code;
  } cases[] = {
      {"header mismatch", message("/multistream/2.0.0"), Errc::protocol_violation},
      {"no newline", raw("\x13/multistream/1.0.0x"), Errc::protocol_violation},
      {"empty message", raw(std::string_view("\x00", 1)), Errc::protocol_violation},
      {"over 1024 bytes", too_long, Errc::frame_too_large},
      {"huge length", huge_varint, Errc::frame_too_large},
      {"ends inside message", raw("\x13/multi"), Errc::eof},
  };
  Strings protos{"/a"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roles start by reading the remote's header, so the same bytes must give the same error
    // from either one.
    for (int side = 0; side < 2; ++side) {
      io.restart();
      pair = make_tcp_pair(io);
      auto r = side == 0 ? against_raw(c.bytes, [&](ByteStream& s) { return select_inbound(s, protos); })
                         : against_raw(c.bytes, [&](ByteStream& s) { return select_outbound(s, protos); });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code) << r.error().full();
    }
  }
}

TEST_F(MultistreamTest, DialerRefusesAnswerThatIsNeitherEchoNorNa) {
  // The header is correct, so the refusal can come only from the second message.
  Bytes in = message(kProtocolId);
  auto m = message("/other");
  in.insert(in.end(), m.begin(), m.end());
  Strings protos{"/a"};
  auto r = against_raw(in, [&](ByteStream& s) { return select_outbound(s, protos); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::protocol_violation);
}

}  // namespace
}  // namespace libp2p::multistream
