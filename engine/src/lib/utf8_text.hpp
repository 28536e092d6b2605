#pragma once
// Small UTF-8 helpers for texts that come from users and peers: validity, code points,
// the Unicode White_Space set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsel::utf8 {

bool valid(std::string_view text);
// Code points of valid UTF-8 (each invalid byte, should one slip through, counts as one).
std::size_t code_point_count(std::string_view text);
// Splits valid UTF-8 into code points; nullopt if the text is not valid UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view text);
void append(std::string& out, char32_t cp);
// The White_Space property.
bool is_white_space(char32_t cp);
// Without leading and trailing White_Space.
std::string trim(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a code point boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace vorsel::utf8
