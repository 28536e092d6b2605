#include "apps/desktop/native/shell/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace vorsel::desktop::shell {
namespace {

using Kind = RangeRequest::Kind;

TEST(ByteRanges, ParsesTheHeaderForms) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-99", 1000, Kind::partial, {{0, 99}}},
      {"bytes=900-", 1000, Kind::partial, {{900, 999}}},
      {"bytes=-10", 1000, Kind::partial, {{990, 999}}},
      {"bytes=-5000", 1000, Kind::partial, {{0, 999}}},        // suffix longer than the file
      {"bytes=500-5000", 1000, Kind::partial, {{500, 999}}},   // clipped
      {"Bytes=0-0", 1000, Kind::partial, {{0, 0}}},
      {"bytes=0-1, 5-6", 1000, Kind::partial, {{0, 1}, {5, 6}}},
      {"bytes=0-1,2000-3000", 1000, Kind::partial, {{0, 1}}},  // unsatisfiable part dropped
      {"bytes=1000-", 1000, Kind::unsatisfiable, {}},
      {"bytes=1000-1001", 1000, Kind::unsatisfiable, {}},
      {"bytes=-0", 1000, Kind::unsatisfiable, {}},
      {"bytes=0-", 0, Kind::unsatisfiable, {}},
      {"bytes=-1", 0, Kind::unsatisfiable, {}},
      // Malformed: ignored, the whole file is sent.
      {"", 1000, Kind::whole, {}},
      {"items=0-1", 1000, Kind::whole, {}},
      {"bytes=", 1000, Kind::whole, {}},
      {"bytes=5-1", 1000, Kind::whole, {}},
      {"bytes=a-b", 1000, Kind::whole, {}},
      {"bytes=1", 1000, Kind::whole, {}},
      {"bytes=--1", 1000, Kind::whole, {}},
      {"bytes=0-1,", 1000, Kind::whole, {}},
      {"bytes=99999999999999999999-", 1000, Kind::whole, {}},  // overflow
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16", 1000,
       Kind::whole, {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_range_header(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    EXPECT_EQ(r.ranges, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace vorsel::desktop::shell
