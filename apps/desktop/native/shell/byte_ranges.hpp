#pragma once
// The "Range" request header of the local-file scheme (bytes units only).

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorsel::desktop::shell {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    whole,          // no header, or one we don't understand: answer 200 with the file
    partial,        // at least one satisfiable range: 206
    unsatisfiable,  // well-formed, but none lies inside the file: 416
  };
  Kind kind = Kind::whole;
  std::vector<ByteRange> ranges;  // satisfiable ranges, clipped to the file, in request order
};

// More ranges than this in one header is not a media element's request; answered whole.
inline constexpr std::size_t kMaxRangesPerRequest = 16;

RangeRequest parse_range_header(std::string_view header, std::uint64_t file_size);

}  // namespace vorsel::desktop::shell
