/*
 * Exercises the identify message codec on plain bytes, then the address cache, with no network
 * involved. A message passes two stages: decode_identify parses it under a size limit, and
 * to_identify_info then holds its key against the expected peer id. Well-formed input comes from
 * sample_info through encode_identify, while incomplete or broken input is built as a protobuf
 * message by hand and passed through serialize. Keys come from fixed seeds, so equal fill values
 * name the same peer wherever they appear.
 */
#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/identify/address_cache.hpp"
#include "libp2p/protocols/identify/identify.pb.h"
#include "libp2p/protocols/identify/identify_codec.hpp"

namespace libp2p::identify {
namespace {

constexpr size_t kLimit = 64 * 1024;

crypto::Ed25519Keypair key_from(uint8_t fill) {
  Bytes seed(32, fill);
  return crypto::Ed25519Keypair::from_seed(seed);
}

// Dereferences the parse result unchecked, so text has to be a valid multiaddr.
Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }

// Gives each field listed here a non-empty value, so that one lost in encoding or decoding breaks
// the equality check in the round trip.
IdentifyInfo sample_info(const crypto::Ed25519Keypair& key) {
  return IdentifyInfo{
      .public_key = key.public_key(),
      .protocol_version = "/test/1.0.0",
      .agent_version = "test-agent/2.0",
      .listen_addrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4002")},
      .protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"},
      .observed_addr = addr("/ip4/10.0.0.7/tcp/5555"),
      .signed_peer_record = Bytes{1, 2, 3},
  };
}

Bytes serialize(const pb::Identify& msg) {
  std::string s = msg.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

TEST(IdentifyCodec, RoundTripKeepsEveryField) {
  auto key = key_from(0x11);
  auto info = sample_info(key);
  auto peer = PeerId::from_public_key(key.public_key());
  auto msg = decode_identify(encode_identify(info), kLimit);
  ASSERT_TRUE(msg) << msg.error().full();
  auto back = to_identify_info(std::move(*msg), peer);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, info);
}

TEST(IdentifyCodec, RefusesKeyOfAnotherPeer) {
  // Decoding is not told which peer to expect, so a foreign key passes this stage and is caught
  // only by the two checks below.
  auto msg = decode_identify(encode_identify(sample_info(key_from(0x11))), kLimit);
  ASSERT_TRUE(msg);
  auto other = PeerId::from_public_key(key_from(0x22).public_key());
  auto info = to_identify_info(*msg, other);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(Errc::peer_id_mismatch));
  EXPECT_FALSE(check_identify_push(*msg, other));
}

TEST(IdentifyCodec, SkipsUnparsableAddresses) {
  auto key = key_from(0x11);
  pb::Identify raw;
  auto k = key.public_key().encode();
  raw.set_publickey(k.data(), k.size());
  auto good = addr("/ip4/1.2.3.4/tcp/1").to_bytes();
  raw.add_listenaddrs("\xff\xff\xff");  // unknown protocol code
  raw.add_listenaddrs(good.data(), good.size());
  raw.add_listenaddrs(std::string("\x04\x01", 2));  // truncated ip4
  raw.set_observedaddr("garbage");
  auto msg = decode_identify(serialize(raw), kLimit);
  ASSERT_TRUE(msg) << msg.error().full();
  EXPECT_EQ(msg->listen_addrs, std::vector{addr("/ip4/1.2.3.4/tcp/1")});
  // Three addresses are bad but the count is 2: it covers the listen addresses only, and the bad
  // observed address is simply left unset.
  EXPECT_EQ(msg->skipped_addrs, 2u);
  EXPECT_FALSE(msg->observed_addr);
}

TEST(IdentifyCodec, RefusesMalformedMessages) {
  pb::Identify bad_key;
  bad_key.set_publickey("not a key");
  pb::Identify no_key;
  no_key.set_agentversion("x");
  struct Case {
    const char* name;
    Bytes body;
    // The "too large" row sets 16, which the sample exceeds with its two version strings alone (11
    // + 14 characters).
    size_t limit;
    Errc code;
    bool decodes;  // decoding passes, only the key check fails
  } cases[] = {
      {"garbage", Bytes{0xff, 0xff, 0xff, 0xff}, kLimit, Errc::protocol_violation, false},
      {"truncated field", Bytes{0x0a, 0x20, 0x01}, kLimit, Errc::protocol_violation, false},
      {"too large", encode_identify(sample_info(key_from(1))), 16, Errc::frame_too_large, false},
      {"undecodable key", serialize(bad_key), kLimit, Errc::invalid_input, false},
      {"no key", serialize(no_key), kLimit, Errc::protocol_violation, true},
  };
  auto peer = PeerId::from_public_key(key_from(1).public_key());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_identify(c.body, c.limit);
    if (!c.decodes) {
      ASSERT_FALSE(msg);
      // For the undecodable key only the refusal itself is checked, not which code it carries.
      if (c.code != Errc::invalid_input) {
        EXPECT_EQ(msg.error().code(), c.code) << msg.error().full();
      }
      continue;
    }
    ASSERT_TRUE(msg);
    auto info = to_identify_info(std::move(*msg), peer);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code(), c.code);
  }
}

TEST(IdentifyCodec, PushOverwritesOnlyWhatItCarries) {
  auto key = key_from(0x11);
  auto peer = PeerId::from_public_key(key.public_key());
  auto info = sample_info(key);

  // Only two fields are set, so the key, protocol version, protocols, observed address and signed
  // record must survive apply_to unchanged.
  pb::Identify raw;
  raw.set_agentversion("new-agent/3");
  auto a = addr("/ip4/192.168.1.9/tcp/9").to_bytes();
  raw.add_listenaddrs(a.data(), a.size());
  auto push = decode_identify(serialize(raw), kLimit);
  ASSERT_TRUE(push);
  EXPECT_TRUE(check_identify_push(*push, peer));  // no key: allowed in a push
  push->apply_to(info);

  auto expected = sample_info(key);
  expected.agent_version = "new-agent/3";
  // The list is replaced, not merged: the two sample addresses give way to the single pushed one.
  expected.listen_addrs = {addr("/ip4/192.168.1.9/tcp/9")};
  EXPECT_EQ(info, expected);
}

// With room for two, the puts run p1, p2, p1, p3. The second put of p1 leaves p2 the oldest, so p3
// evicts p2; going by first insertion would have evicted p1. That second put also replaces port 1
// with port 11.
TEST(AddressCache, DropsLeastRecentlyUpdatedPeer) {
  AddressCache cache(2);
  auto p1 = PeerId::from_public_key(key_from(1).public_key());
  auto p2 = PeerId::from_public_key(key_from(2).public_key());
  auto p3 = PeerId::from_public_key(key_from(3).public_key());
  cache.put(p1, {addr("/ip4/1.1.1.1/tcp/1")});
  cache.put(p2, {addr("/ip4/2.2.2.2/tcp/2")});
  cache.put(p1, {addr("/ip4/1.1.1.1/tcp/11")});  // p1 becomes the most recent
  cache.put(p3, {addr("/ip4/3.3.3.3/tcp/3")});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.get(p2).empty());
  EXPECT_EQ(cache.get(p1), std::vector{addr("/ip4/1.1.1.1/tcp/11")});
  EXPECT_EQ(cache.get(p3), std::vector{addr("/ip4/3.3.3.3/tcp/3")});

  // A capacity of zero turns the cache off: put is accepted and keeps nothing.
  AddressCache off(0);
  off.put(p1, {addr("/ip4/1.1.1.1/tcp/1")});
  EXPECT_TRUE(off.get(p1).empty());
}

}  // namespace
}  // namespace libp2p::identify
