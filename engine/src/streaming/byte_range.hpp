#pragma once
// Byte ranges of a file and the chunks they touch. Pure arithmetic, every step checked, so
// that a manifest from the network can never make it overflow or divide by zero.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorsel::streaming {

// Both ends inclusive. parse_range_header does not compare them with the file's size.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// The bytes needed from one chunk: `length` bytes from `offset` on.
struct RangePart {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const RangePart&) const = default;
};

// True when every byte is TAB or visible ASCII (0x20..0x7E); any other value is ignored.
bool range_value_is_usable(std::string_view value);

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nothing for any other form (other units,
// several ranges, stray characters). `last` is clamped to total - 1. A file of 0 bytes has
// no range at all.
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t total);

// The parts of [first, last] over chunks of `chunk_size`, the last index capped at
// count - 1 (0 when count is 0). Computed one index at a time so that a range over a huge
// file never needs a list.
class RangePlan {
 public:
  RangePlan(std::uint64_t first, std::uint64_t last, std::uint64_t chunk_size, std::uint64_t count);

  // Number of parts (0 when chunk_size is 0 or first lies past the capped last index).
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The n-th part, n < size().
  RangePart part(std::uint64_t n) const;
  // True when the parts hold every byte of [first, last], i.e. the cap did not cut the range.
  bool covers_range() const { return covers_; }

 private:
  std::uint64_t first_, last_, chunk_size_;
  std::uint64_t first_index_ = 0;
  std::uint64_t size_ = 0;
  bool covers_ = false;
};

std::vector<RangePart> chunks_for_range(std::uint64_t first, std::uint64_t last,
                                        std::uint64_t chunk_size, std::uint64_t count);

}  // namespace vorsel::streaming
