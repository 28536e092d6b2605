#include "engine/src/streaming/byte_range.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vorsel::streaming {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct RangeCase {
  const char* value;
  std::uint64_t total;
  std::optional<ByteRange> expected;
};

TEST(ParseRangeHeader, Table) {
  const RangeCase cases[] = {
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=0-499999", 1000, ByteRange{0, 999}},  // clamped to the end
      {"bytes=10-20", 1000, ByteRange{10, 20}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=-1000", 1000, ByteRange{0, 999}},
      {"bytes=-0", 1000, ByteRange{1000, 999}},   // first > last: the handler's 416
      {"bytes=1000-", 1000, ByteRange{1000, 999}},
      {"bytes=5-3", 1000, ByteRange{5, 3}},
      {"  bytes=1-2\t", 1000, ByteRange{1, 2}},
      {"bytes=+1-+2", 1000, ByteRange{1, 2}},
      {"bytes=18446744073709551615-", 1000, ByteRange{kMax, 999}},
      {"bytes=0-18446744073709551615", kMax, ByteRange{0, kMax - 1}},
      {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
      // Everything below is not one usable range.
      {"bytes=18446744073709551616-", 1000, std::nullopt},  // past 64 bits
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=0 -1", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=--5", 1000, std::nullopt},
      {"bytes=1-2-3", 1000, std::nullopt},
      {"bytes=+-5", 1000, std::nullopt},
      {"bytes=a-5", 1000, std::nullopt},
      {"bytes=0x1-5", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"bytes=0-1", 0, std::nullopt},  // an empty file has no range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range_header(c.value, c.total), c.expected) << '"' << c.value << "\" of " << c.total;
  }
}

TEST(RangeValue, OnlyTabAndVisibleAscii) {
  EXPECT_TRUE(range_value_is_usable("bytes=0-1\t "));
  EXPECT_FALSE(range_value_is_usable("bytes=0-1\x7f"));
  EXPECT_FALSE(range_value_is_usable("bytes=0-1\xc3\xa9"));
  EXPECT_FALSE(range_value_is_usable(std::string_view("bytes=0-1\0", 10)));
}

constexpr std::uint64_t kChunk = 262'144;

struct PartsCase {
  std::uint64_t first, last, chunk_size, count;
  std::vector<RangePart> expected;
  bool covers;
};

TEST(ChunksForRange, Table) {
  const PartsCase cases[] = {
      // The worked example: three chunks, partial at both ends.
      {262'000, 524'400, kChunk, 3, {{0, 262'000, 144}, {1, 0, kChunk}, {2, 0, 113}}, true},
      {0, 0, kChunk, 1, {{0, 0, 1}}, true},
      {0, 999, kChunk, 1, {{0, 0, 1000}}, true},
      // Exactly on chunk boundaries.
      {kChunk, 2 * kChunk - 1, kChunk, 2, {{1, 0, kChunk}}, true},
      {kChunk - 1, kChunk, kChunk, 2, {{0, kChunk - 1, 1}, {1, 0, 1}}, true},
      // The chunk list ends before the range: capped, and the plan says so.
      {0, 3 * kChunk, kChunk, 2, {{0, 0, kChunk}, {1, 0, kChunk}}, false},
      {5 * kChunk, 5 * kChunk + 1, kChunk, 2, {}, false},
      {0, 10, kChunk, 0, {{0, 0, 11}}, false},
      // Nonsense from a manifest: never a division by zero, never an overflow.
      {0, 10, 0, 4, {}, false},
      {5, 3, kChunk, 4, {}, false},
      {kMax - 10, kMax - 1, kMax, 1, {{0, kMax - 10, 10}}, true},
      {0, kMax - 1, kMax / 2 + 1, 2, {{0, 0, kMax / 2 + 1}, {1, 0, kMax / 2}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "-" << c.last << " chunk " << c.chunk_size << " count " << c.count);
    EXPECT_EQ(chunks_for_range(c.first, c.last, c.chunk_size, c.count), c.expected);
    const RangePlan plan(c.first, c.last, c.chunk_size, c.count);
    EXPECT_EQ(plan.size(), c.expected.size());
    EXPECT_EQ(plan.covers_range(), c.covers);
  }
}

TEST(ChunksForRange, HugeRangeIsPlannedWithoutAList) {
  // 10 GiB in chunks of one byte: the plan answers any part without building the list.
  const std::uint64_t total = 10ull << 30;
  const RangePlan plan(0, total - 1, 1, total);
  EXPECT_EQ(plan.size(), total);
  EXPECT_EQ(plan.part(total - 1), (RangePart{total - 1, 0, 1}));
  EXPECT_TRUE(plan.covers_range());
}

}  // namespace
}  // namespace vorsel::streaming
