/*
 * Checks the base58, base32 and multibase codecs against fixed text and byte pairs, round trips
 * and refused input. The tables run each pair in both directions, so an encoder and decoder that
 * share the same mistake still fail.
 */
#include "libp2p/core/base58.hpp"

#include <gtest/gtest.h>

#include "libp2p/core/multibase.hpp"
#include "test_util.hpp"

namespace libp2p {
namespace {
using test::from_hex;

// Each leading zero byte becomes one "1", and the rest is a base-58 number. 0x61 is 97 = 1 * 58 +
// 39, and digits 1 and 39 are written "2g".
TEST(Base58, KnownValuesAndLeadingZeros) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"00", "1"},
      {"0000", "11"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"00000000287fb4cd", "1111233QC4"},
      {"1220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b",
       "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58::encode(from_hex(c.hex)), c.text);
    auto dec = base58::decode(c.text);
    ASSERT_TRUE(dec) << c.text;
    EXPECT_EQ(to_hex(*dec), c.hex);
  }
  EXPECT_EQ(base58::encode({}), "");
}

TEST(Base58, RandomishRoundTrips) {
  for (size_t len = 0; len < 70; ++len) {
    Bytes b(len);
    // The first third of the bytes is zero, so leading zeros are covered at many lengths.
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i < len / 3 ? 0 : (i * 37 + len) & 0xff);
    // Empty input is left out because decode refuses the empty text.
    if (len == 0) continue;
    auto dec = base58::decode(base58::encode(b));
    ASSERT_TRUE(dec) << len;
    EXPECT_EQ(*dec, b) << len;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // The empty text is refused although encoding no bytes yields it; the last entry has a byte
  // above 0x7f.
  for (const char* bad : {"", "0", "O", "I", "l", "abc+", "12 3", "Qm\xff"}) {
    auto r = base58::decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), Errc::invalid_input);
  }
}

// "f" is 01100110, split into 01100 and 11000, hence "my". "mz" is refused because its two
// leftover bits are 01, not zero.
TEST(Base32, Rfc4648LowerCaseWithoutPadding) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(multibase::base32_encode(as_bytes(c.plain)), c.text);
    auto dec = multibase::base32_decode(c.text);
    ASSERT_TRUE(dec) << c.text;
    EXPECT_EQ(as_string(*dec), c.plain);
  }
  // upper case, impossible lengths, non-zero leftover bits, padding characters
  for (const char* bad : {"MY", "m", "mzx", "mzxw6y", "mz", "my======", "m1"}) EXPECT_FALSE(multibase::base32_decode(bad)) << bad;
}

TEST(Multibase, PrefixSelectsTheBase) {
  EXPECT_EQ(multibase::encode(multibase::Base::base32, as_bytes("foo")), "bmzxw6");
  EXPECT_EQ(multibase::encode(multibase::Base::base58btc, from_hex("626262")), "za3gV");
  EXPECT_EQ(as_string(*multibase::decode("bmzxw6")), "foo");
  EXPECT_EQ(to_hex(*multibase::decode("za3gV")), "626262");
  // An unknown prefix is reported as unsupported, apart from malformed text.
  EXPECT_EQ(multibase::decode("fdeadbeef").error().code(), Errc::unsupported);
  EXPECT_FALSE(multibase::decode(""));
}

}  // namespace
}  // namespace libp2p
