/*
 * Checks varint encoding and decoding: round trips around the sizes where another byte is needed,
 * decoding from the front of a longer buffer, and the errors for bad input. The errors fall into
 * two kinds that callers must be able to tell apart: eof, when more bytes could still complete the
 * value, and protocol_violation, when none could.
 */
#include "libp2p/core/varint.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.hpp"

namespace libp2p {
namespace {
using test::from_hex;

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  // Each byte carries 7 bits, so 127 fits in one byte and 128 needs two; 2^56 is the first value
  // to need nine.
  const uint64_t values[] = {0, 1, 127, 128, 255, 300, 16383, 16384, (1ull << 56) - 1, (1ull << 56),
                             (1ull << 63) - 1};
  for (uint64_t v : values) {
    const Bytes enc = varint::encode(v);
    EXPECT_EQ(enc.size(), varint::encoded_size(v)) << v;
    auto dec = varint::decode(enc);
    ASSERT_TRUE(dec) << v;
    EXPECT_EQ(dec->value, v);
    EXPECT_EQ(dec->size, enc.size());
  }
  // 300 = 2 * 128 + 44: the low group 0x2c gains the continuation bit and becomes 0xac, then 0x02
  // follows.
  EXPECT_EQ(to_hex(varint::encode(300)), "ac02");
  EXPECT_EQ(varint::encode((1ull << 63) - 1).size(), varint::kMaxBytes);
}

TEST(Varint, DecodeStopsAtTheFirstCompleteVarint) {
  auto dec = varint::decode(from_hex("ac02ff"));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->value, 300u);
  EXPECT_EQ(dec->size, 2u);
}

TEST(Varint, RefusesBadEncodings) {
  struct Case {
    const char* hex;
    Errc code;
  } cases[] = {
      {"", Errc::eof},                                  // nothing yet
      {"80", Errc::eof},                                // truncated
      {"ffff", Errc::eof},                              // truncated, still under the cap
      {"8000", Errc::protocol_violation},               // 0 in two bytes
      {"ff80ff8000", Errc::protocol_violation},         // trailing zero group
      {"ffffffffffffffff80", Errc::protocol_violation}, // 9th byte has its high bit
      {"ffffffffffffffffff01", Errc::protocol_violation},  // 10 bytes (2^64 range)
  };
  for (const auto& c : cases) {
    auto dec = varint::decode(from_hex(c.hex));
    ASSERT_FALSE(dec) << c.hex;
    EXPECT_EQ(dec.error().code(), c.code) << c.hex << ": " << dec.error().message();
  }
}

TEST(Varint, CallerBoundLimitsLength) {
  // ff7f is 16383, the largest value two bytes can hold, so it just fits the bound.
  EXPECT_TRUE(varint::decode(from_hex("ff7f"), 2));
  auto dec = varint::decode(from_hex("ffff7f"), 2);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().code(), Errc::protocol_violation);
  // A bound above the format's cap does not lift the cap.
  EXPECT_FALSE(varint::decode(from_hex("ffffffffffffffffff01"), 20));
}

}  // namespace
}  // namespace libp2p
