/*
 * Turns a Range header into byte ranges clipped to the file. The header is cut at commas and each
 * item read as first-last, first- or -n. A syntax error in one item discards the ranges found so
 * far and yields whole, while a well-formed range outside the file is merely left out.
 */
#include "apps/desktop/native/shell/byte_ranges.hpp"

#include <cctype>
#include <limits>
#include <optional>

namespace vorsel::desktop::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because v * 10 + d would wrap silently and turn a huge number
    // into a small one.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

RangeRequest parse_range_header(std::string_view header, std::uint64_t file_size) {
  RangeRequest whole;
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return whole;
  for (size_t i = 0; i < kUnit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return whole;
  header.remove_prefix(kUnit.size());

  RangeRequest out;
  std::size_t items = 0;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    // Items outside the file count too, so a 17th item makes the answer whole.
    if (++items > kMaxRangesPerRequest) return whole;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = trim(item.substr(0, dash));
    const std::string_view b = trim(item.substr(dash + 1));
    if (a.empty()) {
      // Suffix form "-n": the last n bytes.
      const auto n = parse_number(b);
      if (!n) return whole;
      // In a file of 1000 bytes, -200 gives 800-999 and -5000 gives 0-999; -0 adds nothing.
      if (*n > 0 && file_size > 0)
        out.ranges.push_back({*n >= file_size ? 0 : file_size - *n, file_size - 1});
    } else {
      const auto first = parse_number(a);
      if (!first) return whole;
      std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
      if (!b.empty()) {
        const auto l = parse_number(b);
        if (!l || *l < *first) return whole;
        last = *l;
      }
      // In a file of 1000 bytes, 900- and 900-5000 both become 900-999. The comparison also keeps
      // file_size - 1 from wrapping when the file is empty.
      if (*first < file_size) out.ranges.push_back({*first, std::min(last, file_size - 1)});
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  out.kind = out.ranges.empty() ? RangeRequest::Kind::unsatisfiable : RangeRequest::Kind::partial;
  return out;
}

}  // namespace vorsel::desktop::shell
