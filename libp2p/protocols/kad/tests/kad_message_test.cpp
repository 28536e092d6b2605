#include "libp2p/protocols/kad/kad_message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/kad/kad.pb.h"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_framing.hpp"
#include "buffer_stream.hpp"
#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;

template <class T>
T run(boost::asio::io_context& io, awaitable<T> op) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

Bytes pb_bytes(const pb::Message& m) {
  const std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes frame(BytesView body) {
  Bytes out = varint::encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

KadMessage sample() {
  KadMessage m;
  m.type = MessageType::get_providers;
  m.key = to_bytes("chunk:abc");
  m.record = KadRecord{to_bytes("k"), Bytes(300, 0xab), "2024-01-01T00:00:00Z"};
  m.closer_peers.push_back({peer_n(1), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}, ConnectionType::connected});
  m.closer_peers.push_back({peer_n(2), {}, ConnectionType::not_connected});
  m.provider_peers.push_back({peer_n(3), {*Multiaddr::parse("/ip4/10.0.0.1/tcp/1")}, ConnectionType::can_connect});
  return m;
}

TEST(KadMessage, RoundTripKeepsEveryField) {
  const KadMessage in = sample();
  auto out = decode_message(encode_message(in));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->type, in.type);
  EXPECT_EQ(out->key, in.key);
  ASSERT_TRUE(out->record);
  EXPECT_EQ(out->record->key, in.record->key);
  EXPECT_EQ(out->record->value, in.record->value);
  EXPECT_EQ(out->record->time_received, in.record->time_received);
  ASSERT_EQ(out->closer_peers.size(), 2u);
  EXPECT_EQ(out->closer_peers[0].id, peer_n(1));
  EXPECT_EQ(out->closer_peers[0].addresses, in.closer_peers[0].addresses);
  EXPECT_EQ(out->closer_peers[0].connection, ConnectionType::connected);
  ASSERT_EQ(out->provider_peers.size(), 1u);
  EXPECT_EQ(out->provider_peers[0].id, peer_n(3));
  EXPECT_EQ(out->provider_peers[0].connection, ConnectionType::can_connect);
}

Multiaddr dns_address(size_t name_size, uint16_t port) {
  Multiaddr a;
  a.push(Proto::dns4, Bytes(name_size, 'a'));
  a.push(Proto::tcp, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return a;
}

TEST(KadMessage, EncodedSizeIsTheLengthOfTheEncoding) {
  KadMessage empty;
  KadMessage no_time = sample();
  no_time.record->time_received.clear();
  no_time.record->value.assign(70'000, 1);
  KadMessage long_addresses;
  long_addresses.type = MessageType::find_node;
  long_addresses.closer_peers.push_back({peer_n(4), {dns_address(300, 1), dns_address(20'000, 2)}, ConnectionType::cannot_connect});
  for (const auto& m : {empty, sample(), no_time, long_addresses}) EXPECT_EQ(encoded_size(m), encode_message(m).size());
}

// An answer naming peers with long address lists gives up the largest addresses first and
// keeps every peer it can.
TEST(KadMessage, FittingLeavesOutTheLargestAddressesFirst) {
  constexpr size_t kLimit = 81'920;
  KadMessage m;
  m.type = MessageType::find_node;
  m.key = Bytes(34, 7);
  for (uint32_t i = 0; i < 18; ++i)
    m.closer_peers.push_back({peer_n(i), {Multiaddr::from_tcp("10.0.0.1", static_cast<uint16_t>(4'000 + i))}, ConnectionType::not_connected});
  std::vector<Multiaddr> wide;
  for (uint16_t i = 0; i < 8; ++i) wide.push_back(dns_address(12'000, i));
  m.closer_peers.push_back({peer_n(100), wide, ConnectionType::not_connected});
  m.closer_peers.push_back({peer_n(101), {dns_address(90'000, 1)}, ConnectionType::not_connected});
  m.provider_peers.push_back({peer_n(102), {Multiaddr::from_tcp("10.0.0.2", 1)}, ConnectionType::connected});
  const KadMessage before = m;
  ASSERT_GT(encoded_size(m), kLimit);

  ASSERT_TRUE(fit_message(m, kLimit));
  const size_t size = encode_message(m).size();
  EXPECT_LE(size, kLimit);
  EXPECT_GT(size + 12'000, kLimit);  // no more went than had to
  ASSERT_EQ(m.closer_peers.size(), 19u);  // the one whose only address is too large is gone
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(m.closer_peers[i].addresses, before.closer_peers[i].addresses);
  EXPECT_EQ(m.closer_peers[18].id, peer_n(100));
  EXPECT_FALSE(m.closer_peers[18].addresses.empty());
  EXPECT_LT(m.closer_peers[18].addresses.size(), 8u);
  ASSERT_EQ(m.provider_peers.size(), 1u);
  EXPECT_EQ(m.provider_peers[0].addresses, before.provider_peers[0].addresses);

  // What fits already is left alone; a record alone above the limit cannot be fitted.
  KadMessage small = sample();
  ASSERT_TRUE(fit_message(small, kLimit));
  EXPECT_EQ(encode_message(small), encode_message(sample()));
  KadMessage huge = sample();
  huge.record->value.assign(kLimit, 0);
  EXPECT_FALSE(fit_message(huge, kLimit));
}

TEST(KadMessage, WireFormsOfOtherSenders) {
  // proto3 senders omit a zero type: that is PUT_VALUE.
  pb::Message no_type;
  no_type.set_key("k");
  auto put = decode_message(pb_bytes(no_type));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->type, MessageType::put_value);

  // A type we do not know is refused rather than read as PUT_VALUE.
  Bytes unknown_type = {0x08, 0x09, 0x12, 0x01, 'k'};  // type = 9, key = "k"
  EXPECT_FALSE(decode_message(unknown_type));

  // Unknown fields other than the type are tolerated.
  Bytes extra = {0x08, 0x04, 0xa0, 0x06, 0x01};  // FIND_NODE, field 100 = 1
  auto find = decode_message(extra);
  ASSERT_TRUE(find);
  EXPECT_EQ(find->type, MessageType::find_node);
}

TEST(KadMessage, SkipsBadPeersAndAddressesButKeepsTheRest) {
  pb::Message m;
  m.set_type(pb::Message::FIND_NODE);
  m.add_closerpeers()->set_id("not a multihash");
  auto* good = m.add_closerpeers();
  good->set_id(std::string(as_string(peer_n(7).bytes())));
  good->add_addrs("\xff\xff garbage");
  good->add_addrs(std::string(as_string(Multiaddr::parse("/ip4/1.2.3.4/tcp/5")->to_bytes())));
  auto out = decode_message(pb_bytes(m));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->closer_peers.size(), 1u);
  EXPECT_EQ(out->closer_peers[0].id, peer_n(7));
  ASSERT_EQ(out->closer_peers[0].addresses.size(), 1u);
  EXPECT_EQ(out->closer_peers[0].addresses[0].to_string(), "/ip4/1.2.3.4/tcp/5");
}

TEST(KadMessage, MalformedProtobufIsAnError) {
  const Bytes cases[] = {
      {0x0a},                    // field 1 length-delimited, no length
      {0x12, 0x05, 'a'},         // key longer than the buffer
      {0x42, 0x02, 0x0a, 0x05},  // closer peer with truncated id
      {0x07},                    // wire type 7 does not exist
  };
  for (const auto& c : cases) {
    auto r = decode_message(c);
    ASSERT_FALSE(r) << to_hex(c);
    EXPECT_TRUE(r.error().is(Errc::protocol_violation));
  }
}

TEST(KadFraming, FrameLimitIsCheckedBeforeTheBody) {
  struct Case {
    uint64_t declared;
    size_t present;
    std::optional<Errc> error;
  };
  const Case cases[] = {
      {kDefaultMaxMessageSize + 1, 0, Errc::frame_too_large},  // refused from the prefix alone
      {uint64_t{1} << 40, 0, Errc::frame_too_large},
      {10, 3, Errc::eof},  // incomplete: more bytes may come
  };
  for (const auto& c : cases) {
    Bytes in = varint::encode(c.declared);
    in.resize(in.size() + c.present);
    auto r = decode_frame(in, kDefaultMaxMessageSize);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), *c.error) << c.declared;
  }
}

TEST(KadFraming, SeveralMessagesOnOneStreamThenCleanEnd) {
  boost::asio::io_context io;
  KadMessage a = sample();
  KadMessage b;
  b.type = MessageType::ping;
  Bytes input = frame(encode_message(a));
  const Bytes fb = frame(encode_message(b));
  input.insert(input.end(), fb.begin(), fb.end());
  test::BufferStream s(input);

  auto first = run(io, read_message(s, kDefaultMaxMessageSize));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->type, MessageType::get_providers);
  auto second = run(io, read_message(s, kDefaultMaxMessageSize));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, MessageType::ping);
  auto end = run(io, read_message(s, kDefaultMaxMessageSize));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // eof between frames is the end of requests, not an error
}

TEST(KadFraming, LargestRecordTheStoreAcceptsFitsTheLimit) {
  boost::asio::io_context io;
  KadMessage put;
  put.type = MessageType::put_value;
  put.key = Bytes(200, 'k');
  put.record = KadRecord{put.key, Bytes(RecordStoreConfig{}.max_value_bytes, 0x5a), {}};
  test::BufferStream out({});
  ASSERT_TRUE(run(io, write_message(out, put, kDefaultMaxMessageSize)));

  test::BufferStream in(out.written(), 4096);
  auto got = run(io, read_message(in, kDefaultMaxMessageSize));
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().full());
  EXPECT_EQ((*got)->record->value.size(), RecordStoreConfig{}.max_value_bytes);

  // The same message under a smaller limit: refused on both sides.
  test::BufferStream small_out({});
  auto w = run(io, write_message(small_out, put, 16'384));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Errc::frame_too_large));
  EXPECT_TRUE(small_out.written().empty());
  test::BufferStream small_in(out.written(), 4096);
  auto r = run(io, read_message(small_in, 16'384));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::frame_too_large));
  EXPECT_LE(small_in.consumed(), varint::kMaxBytes);  // the body was never read
}

// The buffered reader gives the same messages whatever pieces the stream hands out, keeps the
// bytes of the next frame that came with one, and tells a clean end from a cut frame.
TEST(KadFraming, FrameReaderReadsFramesAcrossAndWithinReads) {
  KadMessage big;
  big.type = MessageType::put_value;
  big.key = Bytes(40, 'k');
  big.record = KadRecord{big.key, Bytes(RecordStoreConfig{}.max_value_bytes, 0x5a), {}};
  KadMessage ping;
  ping.type = MessageType::ping;
  const KadMessage first = sample();
  Bytes input;
  for (const KadMessage* m : std::initializer_list<const KadMessage*>{&first, &ping, &big, &ping}) {
    const Bytes f = frame(encode_message(*m));
    input.insert(input.end(), f.begin(), f.end());
  }
  // A reader that waits in a small read takes a frame longer than that read whole, and so
  // does one that starts with a large read; bytes of the next frame survive either.
  const size_t pieces[] = {1, 7, FrameReader::kSmallRead - 1, FrameReader::kSmallRead + 1, 4'096, input.size()};
  for (size_t first_read : {FrameReader::kSmallRead, FrameReader::kLargeRead})
  for (size_t piece : pieces) {
    SCOPED_TRACE(testing::Message() << "first read " << first_read << ", piece " << piece);
    boost::asio::io_context io;
    test::BufferStream s(input, piece);
    FrameReader reader(first_read);
    std::vector<MessageType> types;
    for (;;) {
      auto m = run(io, reader.read(s, kDefaultMaxMessageSize));
      ASSERT_TRUE(m) << piece << ": " << m.error().full();
      if (!*m) break;
      types.push_back((*m)->type);
      if ((*m)->type == MessageType::put_value) EXPECT_EQ((*m)->record->value, big.record->value);
    }
    EXPECT_EQ(types, (std::vector<MessageType>{MessageType::get_providers, MessageType::ping, MessageType::put_value,
                                               MessageType::ping}))
        << piece;
    EXPECT_EQ(reader.buffered(), 0u);
  }

  struct Bad {
    Bytes input;
    size_t limit;
    Errc error;
  };
  const Bytes whole = frame(encode_message(sample()));
  const Bad bad[] = {
      {Bytes(whole.begin(), whole.end() - 1), kDefaultMaxMessageSize, Errc::eof},  // cut inside the body
      {Bytes{0x80}, kDefaultMaxMessageSize, Errc::eof},                               // cut inside the length
      {whole, whole.size() - 3, Errc::frame_too_large},                               // over the limit
  };
  for (const auto& b : bad) {
    boost::asio::io_context io;
    test::BufferStream s(b.input, 3);
    FrameReader reader;
    auto m = run(io, reader.read(s, b.limit));
    ASSERT_FALSE(m) << to_hex(b.input);
    EXPECT_TRUE(m.error().is(b.error)) << m.error().full();
  }
}

}  // namespace
}  // namespace libp2p::kad
