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

}  // namespace
}  // namespace libp2p::kad
