/*
 * Pins the key space to fixed values: keys are SHA-256 hashes, the distance of two keys is their
 * XOR, and a distance gives both a bucket number and an order.
 */
#include "libp2p/protocols/kad/kad_key.hpp"

#include <gtest/gtest.h>

#include "libp2p/core/bytes.hpp"

namespace libp2p::kad {
namespace {

TEST(KadKey, HashesWithSha256) {
  // Known sha256 digests: the key space must agree with every other stack's.
  EXPECT_EQ(to_hex(KadKey::from_bytes({}).hash()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(KadKey::from_bytes(as_bytes("abc")).hash()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KadKey, DistanceIsXorAndSymmetric) {
  const auto a = KadKey::from_bytes(as_bytes("a"));
  const auto b = KadKey::from_bytes(as_bytes("b"));
  EXPECT_TRUE(a.distance(a).is_zero());
  EXPECT_EQ(a.distance(b), b.distance(a));
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(a.distance(b).bytes()[i], a.hash()[i] ^ b.hash()[i]);
}

TEST(KadKey, BucketIndexIsHighestSetBit) {
  struct Case {
    size_t byte;
    uint8_t value;
    std::optional<size_t> bucket;
  };
  // The bucket is 8 * (31 - byte) plus the position of the value's highest set bit: byte 1 with
  // 0x80 gives 8 * 30 + 7 = 247, and byte 0 with 0x7f gives 248 + 6 = 254.
  const Case cases[] = {
      {31, 0x00, std::nullopt},  // zero distance: the local key itself
      {31, 0x01, 0},   {31, 0x02, 1},   {31, 0xff, 7}, {30, 0x01, 8},
      {1, 0x80, 247},  {0, 0x01, 248},  {0, 0x7f, 254}, {0, 0x80, 255},
  };
  for (const auto& c : cases) {
    KeyHash h{};
    h[c.byte] = c.value;
    EXPECT_EQ(Distance(h).bucket_index(), c.bucket) << "byte " << c.byte << " value " << int(c.value);
  }
}

TEST(KadKey, DistancesOrderAsBigEndianNumbers) {
  KeyHash small{}, large{};
  // Byte 30 is compared before byte 31, so its 0x01 outweighs the 0xff that follows it.
  small[31] = 0xff;  // 255
  large[30] = 0x01;  // 256
  EXPECT_LT(Distance(small), Distance(large));
}

}  // namespace
}  // namespace libp2p::kad
