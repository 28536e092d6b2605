/*
 * Turns a Range header into byte positions and those into the pieces of chunks that hold them.
 * parse_range_header gives inclusive ends, RangePlan works out once which chunk indexes are
 * touched, and part then computes one piece at a time. chunks_for_range collects all pieces of
 * such a plan into a list.
 */
#include "engine/src/streaming/byte_range.hpp"

#include <algorithm>
#include <charconv>

namespace vorsel::streaming {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // from_chars does not accept a plus sign, so it is taken off here. Just one goes: "++5" fails
  // the digit check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number past 64 bits sets ec, so it is refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

bool range_value_is_usable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t total) {
  // Besides meaning that there is no range, this keeps total - 1 below from wrapping around.
  if (total == 0) return std::nullopt;
  value = trim(value);
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  // Splits at the first dash. In "1-2-3" or "0-5,7-9" the rest is not all digits, so parse_number
  // refuses it.
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = value.substr(0, dash);
  const std::string_view second_text = value.substr(dash + 1);

  if (first_text.empty()) {
    auto suffix = parse_number(second_text);
    if (!suffix) return std::nullopt;
    // With total 1000, "-200" gives 800 to 999 and "-5000" gives the whole file. "-0" gives first
    // 1000 and last 999, so a caller must be ready for first past last.
    const std::uint64_t first = *suffix >= total ? 0 : total - *suffix;
    return ByteRange{first, total - 1};
  }
  auto first = parse_number(first_text);
  if (!first) return std::nullopt;
  if (second_text.empty()) return ByteRange{*first, total - 1};
  auto last = parse_number(second_text);
  if (!last) return std::nullopt;
  // Only last is clamped; first may still lie past last or past the file's end.
  return ByteRange{*first, std::min(*last, total - 1)};
}

RangePlan::RangePlan(std::uint64_t first, std::uint64_t last, std::uint64_t chunk_size,
                     std::uint64_t count)
    : first_(first), last_(last), chunk_size_(chunk_size) {
  // Leaves size_ at 0 and covers_ false, and keeps the divisions below from dividing by zero.
  if (chunk_size == 0 || first > last) return;
  const std::uint64_t uncapped_last_index = last / chunk_size;
  // Bytes 150 to 420 in chunks of 100 touch indexes 1 to 4. With count 4 the cap is 3, so size_
  // becomes 3 and covers_ stays false.
  const std::uint64_t last_index = std::min(count == 0 ? 0 : count - 1, uncapped_last_index);
  first_index_ = first / chunk_size;
  if (first_index_ > last_index) return;
  size_ = last_index - first_index_ + 1;
  // A count of 0 caps the index at 0, so a plan may still hold one part, but it does not count as
  // covering the range.
  covers_ = count != 0 && last_index == uncapped_last_index;
}

RangePart RangePlan::part(std::uint64_t n) const {
  const std::uint64_t index = first_index_ + n;
  // index <= last / chunk_size, so start <= last and nothing below overflows.
  const std::uint64_t start = index * chunk_size_;
  // Nonzero only when the range starts inside this chunk. For bytes 150 to 420 in chunks of 100,
  // part 0 has start 100, offset 50 and length 50; index 4, if not capped away, has offset 0 and
  // length 21.
  const std::uint64_t offset = first_ >= start ? first_ - start : 0;
  const std::uint64_t last_byte = last_ - start < chunk_size_ - 1 ? last_ - start : chunk_size_ - 1;
  return RangePart{index, offset, last_byte - offset + 1};
}

std::vector<RangePart> chunks_for_range(std::uint64_t first, std::uint64_t last,
                                        std::uint64_t chunk_size, std::uint64_t count) {
  const RangePlan plan(first, last, chunk_size, count);
  std::vector<RangePart> parts;
  parts.reserve(plan.size());  // at most `count`, the length of a list already in memory
  for (std::uint64_t n = 0; n < plan.size(); ++n) parts.push_back(plan.part(n));
  return parts;
}

}  // namespace vorsel::streaming
