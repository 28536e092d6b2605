#pragma once
// The local-file rule shared with the window's "asset://localhost" scheme: which path a
// request names, whether it lies in the running engine's downloads folder, and its ranges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsel::desktop::harness {

// Percent-decodes `text`; none for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

enum class ScopeVerdict { inside, missing_inside, outside };

// `requested` must be absolute and free of ".." components (checked by the caller after
// decoding). Compares canonical components, so a sibling "downloads-x" is outside and a
// symbolic link out of the folder is followed before judging.
ScopeVerdict judge_scope(const std::filesystem::path& scope, const std::filesystem::path& requested);

bool has_parent_component(const std::filesystem::path& p);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The satisfiable ranges of a "Range" header for a body of `size` bytes.
//   none: no usable header (absent or not of the "bytes=" form): send the whole file;
//   empty: no range can be satisfied: 416.
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view header, std::uint64_t size);

std::string content_type_for(const std::filesystem::path& p);

}  // namespace vorsel::desktop::harness
