#pragma once
// Manifest and SearchEntry records with their JSON forms (keys in declaration order).
// Compact: no whitespace. Pretty: two-space indent, one member per line, "[]" for an empty
// list, no final newline. Readers take either form: keys in any order, unknown keys skipped,
// every field required, a field given twice refused, sizes non-negative integers only.
// Error texts carry line and column and name "struct Manifest" / "struct SearchEntry".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/error.hpp"

namespace vorsel {

namespace json {
struct Value;
}

inline constexpr std::uint64_t kChunkSize = 262'144;

struct Manifest {
  std::string file_id;
  std::string title;
  std::string mime;
  std::uint64_t original_size = 0;
  std::uint64_t chunk_size = kChunkSize;
  std::vector<std::string> chunks;
  bool operator==(const Manifest&) const = default;
};

struct SearchEntry {
  std::string file_id;
  std::string title;
  std::string mime;
  std::uint64_t size = 0;
  bool operator==(const SearchEntry&) const = default;
};

std::string manifest_to_json_compact(const Manifest& m);
std::string manifest_to_json_pretty(const Manifest& m);
Result<Manifest> manifest_from_json(std::string_view text);

std::string search_entry_to_json_compact(const SearchEntry& e);
std::string search_entries_to_json_compact(const std::vector<SearchEntry>& list);
std::string search_entries_to_json_pretty(const std::vector<SearchEntry>& list);
Result<SearchEntry> search_entry_from_json(std::string_view text);
Result<std::vector<SearchEntry>> search_entries_from_json(std::string_view text);
// For readers of records that embed an entry (the file announcement).
Result<SearchEntry> search_entry_from_value(const json::Value& v);

// Whether a manifest from outside can be trusted: manifest_trust.hpp.

}  // namespace vorsel
