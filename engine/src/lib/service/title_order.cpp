/*
 * Sorts search results by title without regard to case. Each title is lower-cased once into a key,
 * a list of indexes is sorted by those keys, and the entries are then moved into that order.
 */
#include "engine/src/lib/service/title_order.hpp"

#include <algorithm>
#include <numeric>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vorsel {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the order the same on every machine: under Turkish rules "I" would
  // become a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

void sort_by_title(std::vector<SearchEntry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(unicode_lower(e.title));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Equal keys keep their incoming order: "B", "a", "A" becomes "a", "A", "B".
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<SearchEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace vorsel
