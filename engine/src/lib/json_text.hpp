#pragma once
// A strict JSON reader and the small writer helpers behind the store's and the gossip
// payloads' JSON forms. The reader keeps numbers as their source text (so records can
// refuse fractions, exponents and signs where they want integers), remembers where every
// value and key starts (for error texts with line and column), and bounds nesting so hostile
// input cannot exhaust the stack. Duplicate keys are kept; records decide what they mean.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/lib/error.hpp"

namespace vorsel::json {

inline constexpr std::size_t kMaxDepth = 128;
// Each parsed value costs about a hundred bytes; this bounds what a 2 MiB gossip message of
// tiny values can make us allocate, far above any record (a 10 GiB file's manifest lists
// 40,960 chunk ids).
inline constexpr std::size_t kMaxValues = 100'000;

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct Member;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  Position pos;            // where the value starts
  Position end_pos;        // for objects and arrays: the closing bracket
  bool boolean = false;
  std::string text;        // string contents, or a number's source text
  std::vector<Value> items;
  std::vector<Member> members;

  // A number written without sign, fraction or exponent that fits in 64 bits.
  std::optional<std::uint64_t> as_u64() const;
};

struct Member {
  std::string key;
  Position key_pos;
  Value value;
};

// Exactly one JSON value with optional whitespace around it.
Result<Value> parse(std::string_view text);

// "{msg} at line {l} column {c}"
std::string at(std::string msg, Position p);

// What was found, for error texts: `string "x"`, `integer `5``, `map`, ...
std::string describe(const Value& v);

// Record reading: the members named by `keys` (nullptr where absent), refusing a known key
// given twice and anything but an object ("expected {expected}"); other keys are skipped.
Result<std::vector<const Value*>> pick_fields(const Value& object, std::span<const std::string_view> keys,
                                             std::string_view expected);
// "missing field `{key}`" at the object's closing brace when found[index] is absent.
Result<void> require(const Value& object, std::span<const std::string_view> keys,
                     const std::vector<const Value*>& found, std::size_t index);
Result<std::string> get_string(const Value& v);
Result<std::uint64_t> get_u64(const Value& v);
Result<bool> get_bool(const Value& v);

// Appends a JSON string literal with the standard escapes; other bytes go out as they are.
void append_string(std::string& out, std::string_view s);

}  // namespace vorsel::json
