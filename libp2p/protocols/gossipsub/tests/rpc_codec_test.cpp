/*
 * Checks the RPC codec in both directions: encode_rpc and write_rpc produce a varint length
 * followed by the body, read_rpc and decode_rpc take it apart again. In-memory streams stand in
 * for the network and run_sync drives the coroutines to their result. Besides round trips, the
 * tests pin down the size bound to the byte and the error code for each kind of bad input.
 */
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/testing/run_sync.hpp"

namespace libp2p::gossipsub {
namespace {

using test::MemoryStream;
using test::run_sync;

pb::RPC sample_rpc() {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topic_id("topic");
  auto* m = rpc.add_publish();
  m->set_topic("topic");
  m->set_data("data");
  auto* c = rpc.mutable_control();
  auto* ih = c->add_ihave();
  ih->set_topic_id("topic");
  ih->add_message_ids("id1");
  c->add_iwant()->add_message_ids("id2");
  c->add_graft()->set_topic_id("topic");
  auto* p = c->add_prune();
  p->set_topic_id("topic");
  p->set_backoff(60);
  p->add_peers()->set_peer_id("peer");
  return rpc;
}

// Builds the expected frame without write_rpc, so the tests do not compare the writer with itself.
Bytes framed(BytesView body) {
  Bytes out = varint::encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RpcCodec, FramedRoundTripThroughAStream) {
  Bytes body = encode_rpc(sample_rpc());
  MemoryStream out;
  ASSERT_TRUE(run_sync(write_rpc(out, body, 2097152)));
  EXPECT_EQ(out.written(), framed(body));

  MemoryStream in(out.written());
  auto rpc = run_sync(read_rpc(in, 2097152));
  ASSERT_TRUE(rpc) << rpc.error().full();
  EXPECT_EQ(rpc->SerializeAsString(), sample_rpc().SerializeAsString());
}

TEST(RpcCodec, PublishEncodingIsTheRpcEncoding) {
  // Message sizes around the varint steps of the length prefix.
  for (size_t data : {size_t{0}, size_t{100}, size_t{127}, size_t{128}, size_t{16383}, size_t{300 * 1024}}) {
    pb::Message m;
    // Size 0 leaves the whole message empty. Otherwise the other fields take 25 bytes, so 100
    // bytes of data make a 127-byte message, the last with a one-byte length, and 16383 one that
    // needs three.
    if (data) {
      m.set_from("author");
      m.set_topic("topic");
      m.set_seqno(std::string(8, '\1'));
      m.set_data(std::string(data, 'd'));
    }
    pb::RPC rpc;
    *rpc.add_publish() = m;
    EXPECT_EQ(encode_publish(m), encode_rpc(rpc)) << data;
  }
}

TEST(RpcCodec, SizeBoundAppliesToReadingAndSending) {
  constexpr size_t kMax = 2097152;
  // An RPC of exactly the bound is fine both ways; one byte more is refused.
  pb::RPC big;
  // The 8 bytes are two headers, one for data and one for publish, each a tag and a three-byte
  // length: 2097144 + 4 + 4 = 2097152, exactly the bound.
  big.add_publish()->set_data(std::string(kMax - 8, 'x'));
  Bytes body = encode_rpc(big);
  ASSERT_LE(body.size(), kMax);
  MemoryStream sink;
  EXPECT_TRUE(run_sync(write_rpc(sink, body, kMax)));
  Bytes over(kMax + 1, 0);
  auto w = run_sync(write_rpc(sink, over, kMax));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), Errc::frame_too_large);

  MemoryStream ok(framed(body));
  EXPECT_TRUE(run_sync(read_rpc(ok, kMax)));

  // Only the length prefix is read when it announces too much.
  Bytes huge_prefix = varint::encode(kMax + 1);
  // One body byte follows the four-byte prefix, so a reader that went on past the prefix would
  // show 5 bytes consumed instead of 4.
  huge_prefix.push_back(0x0a);
  MemoryStream refused(huge_prefix);
  auto r = run_sync(read_rpc(refused, kMax));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::frame_too_large);
  EXPECT_EQ(refused.consumed(), varint::encoded_size(kMax + 1));
}

TEST(RpcCodec, MalformedInputIsAnErrorValue) {
  const std::vector<Bytes> bad = {
      {0x0a, 0x05, 0x01},        // field 1 claims 5 bytes, has 1
      {0x12, 0x02, 0xff, 0xff},  // message field with garbage inside
      {0x0f},                    // wire type 7 does not exist
      {0x80},                    // truncated varint tag
  };
  for (const auto& b : bad) {
    // The bound is far above these few bytes, so the error comes from parsing and not from the
    // size.
    auto r = decode_rpc(b, 1024);
    ASSERT_FALSE(r) << to_hex(b);
    EXPECT_EQ(r.error().code(), Errc::protocol_violation);
  }
  // A stream that ends inside a frame.
  Bytes cut = framed(encode_rpc(sample_rpc()));
  // The body is shorter than 128 bytes, so its one-byte prefix survives the cut and announces more
  // than the stream still holds.
  cut.resize(cut.size() / 2);
  MemoryStream s(cut);
  auto r = run_sync(read_rpc(s, 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::eof);
}

}  // namespace
}  // namespace libp2p::gossipsub
