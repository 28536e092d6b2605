/*
 * Turns the text of a stored configuration into a PersistedConfig in one forward pass, or into an
 * error message that ends with a line and column. The top level may be an object keyed by field
 * name or an array in field order. Its values are built as nlohmann::json by recursive descent and
 * handed to config_fields::decode_field, which checks type and range. The parsing methods share
 * one cursor, pos_, and leave it right after what they consumed, so the reported positions depend
 * on it. The first problem throws ReadError, which persisted_config_from_text turns into a failed
 * Result.
 */
#include "apps/desktop/native/config/config_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/desktop/native/config/config_fields.hpp"

namespace vorsel::desktop {
namespace {

using config_fields::kFieldCount;
using config_fields::kFieldNames;
using config_fields::kRequiredCount;

// Nesting deeper than this is refused rather than risking the stack on a hostile file.
constexpr int kMaxDepth = 128;

// A thrown reader failure never leaves this file: parse() turns it into an error value.
struct ReadError {
  std::string message;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // The outermost object or array is not built with parse_value, because a finished json value
  // would no longer show repeated keys or where a bad field stood. Any other top-level value is
  // read in full first, so a syntax error inside it is reported before the type error.
  PersistedConfig parse() {
    skip_ws();
    if (at_end()) throw error("EOF while parsing a value");
    PersistedConfig config;
    if (peek() == '{')
      parse_object(config);
    else if (peek() == '[')
      parse_array(config);
    else {
      const nlohmann::json value = parse_value(0);
      throw error_here(config_fields::invalid_type(value, config_fields::kStructName));
    }
    skip_ws();
    if (!at_end()) throw error("trailing characters");
    return config;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Callers check at_end() first, since indexing a string_view past its end is undefined.
  char peek() const { return text_[pos_]; }

  // Syntax errors name the offending byte itself; errors about a value just read (type,
  // range, missing or repeated field) name the place right after it.
  ReadError error(std::string message) const { return error_at(std::move(message), pos_ + 1); }
  ReadError error_here(std::string message) const { return error_at(std::move(message), pos_); }

  // " at line N column M" for the first `upto` bytes.
  ReadError error_at(std::string message, std::size_t upto) const {
    upto = std::min(text_.size(), upto);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    message += " at line " + std::to_string(line) + " column " + std::to_string(upto - line_start);
    return ReadError{std::move(message)};
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
  }

  // Expects pos_ on the opening brace. Fields are decoded into config as they are met, so after a
  // throw config may be half filled; parse() then discards it.
  void parse_object(PersistedConfig& config) {
    ++pos_;  // '{'
    std::array<bool, kFieldCount> seen{};
    skip_ws();
    if (at_end()) throw error("EOF while parsing an object");
    if (peek() != '}') {
      while (true) {
        if (at_end()) throw error("EOF while parsing an object");
        if (peek() != '"') throw error("key must be a string");
        const std::string key = parse_string();
        const auto index = config_fields::field_index(key);
        // Checked before the colon and value are read, so the position is the end of the second
        // key. Unknown keys have no index and may repeat.
        if (index && seen[*index]) throw error_here(config_fields::duplicate_field(key));
        skip_ws();
        if (at_end()) throw error("EOF while parsing an object");
        if (peek() != ':') throw error("expected `:`");
        ++pos_;
        skip_ws();
        // The value of an unknown key is parsed too, because that is the only way to find its end;
        // it is then dropped, but a syntax error in it still fails the read.
        const nlohmann::json value = parse_value(1);
        if (index) {
          if (auto e = config_fields::decode_field(*index, value, config)) throw error_here(*e);
          seen[*index] = true;
        }
        skip_ws();
        if (at_end()) throw error("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (!at_end() && peek() == '}') throw error("trailing comma");
          continue;
        }
        if (peek() == '}') break;
        throw error("expected `,` or `}`");
      }
    }
    ++pos_;  // '}'
    // Depends on the required names coming first in kFieldNames. The first absent one in table
    // order is named, at the position after the closing brace.
    for (std::size_t i = 0; i < kRequiredCount; ++i)
      if (!seen[i]) throw error_here(config_fields::missing_field(kFieldNames[i]));
  }

  void parse_array(PersistedConfig& config) {
    ++pos_;  // '['
    // Doubles as the index of the next field, so the position in the array alone decides which
    // field a value fills.
    std::size_t count = 0;
    skip_ws();
    if (at_end()) throw error("EOF while parsing a list");
    if (peek() != ']') {
      while (true) {
        const nlohmann::json value = parse_value(1);
        if (auto e = config_fields::decode_field(count, value, config)) throw error_here(*e);
        ++count;
        skip_ws();
        if (at_end()) throw error("EOF while parsing a list");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          // Tested before the count check below, so a comma and bracket after the sixth value is a
          // trailing comma, not a surplus value.
          if (!at_end() && peek() == ']') throw error("trailing comma");
          // The record has six places; a seventh value is left over.
          if (count == kFieldCount) throw error("trailing characters");
          continue;
        }
        if (peek() == ']') break;
        throw error("expected `,` or `]`");
      }
    }
    ++pos_;  // ']'
    // Values were decoded on the way, so in a short array a wrong type is reported before the
    // length.
    if (count < kRequiredCount)
      throw error_here(config_fields::invalid_length(count, config_fields::struct_with_6_elements()));
  }

  // Returns one complete value and leaves pos_ right behind it; trailing blanks are the caller's
  // job. Members of the outermost object or array start at depth 1, and each nested container adds
  // one.
  nlohmann::json parse_value(int depth) {
    // Comes before the byte is looked at, so even a plain number at depth 129 is refused.
    if (depth > kMaxDepth) throw error("recursion limit exceeded");
    skip_ws();
    if (at_end()) throw error("EOF while parsing a value");
    switch (peek()) {
      case '{': {
        ++pos_;
        nlohmann::json object = nlohmann::json::object();
        skip_ws();
        if (!at_end() && peek() == '}') {
          ++pos_;
          return object;
        }
        while (true) {
          skip_ws();
          if (at_end()) throw error("EOF while parsing an object");
          if (peek() != '"') throw error("key must be a string");
          std::string key = parse_string();
          skip_ws();
          if (at_end()) throw error("EOF while parsing an object");
          if (peek() != ':') throw error("expected `:`");
          ++pos_;
          // A nested key that repeats replaces the earlier value; only the top-level fields are
          // checked for duplicates.
          object[std::move(key)] = parse_value(depth + 1);
          skip_ws();
          if (at_end()) throw error("EOF while parsing an object");
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (!at_end() && peek() == '}') throw error("trailing comma");
            continue;
          }
          if (peek() == '}') {
            ++pos_;
            return object;
          }
          throw error("expected `,` or `}`");
        }
      }
      case '[': {
        ++pos_;
        nlohmann::json array = nlohmann::json::array();
        skip_ws();
        if (!at_end() && peek() == ']') {
          ++pos_;
          return array;
        }
        while (true) {
          array.push_back(parse_value(depth + 1));
          skip_ws();
          if (at_end()) throw error("EOF while parsing a list");
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (!at_end() && peek() == ']') throw error("trailing comma");
            continue;
          }
          if (peek() == ']') {
            ++pos_;
            return array;
          }
          throw error("expected `,` or `]`");
        }
      }
      case '"': return parse_string();
      case 't': expect_word("true"); return true;
      case 'f': expect_word("false"); return false;
      case 'n': expect_word("null"); return nullptr;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        throw error("expected value");
    }
  }

  // Compares byte by byte so that the error names the first wrong one: "nulx" fails at column 4,
  // while "nul" is an unexpected end. What follows the word is left to the caller.
  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_end()) throw error("EOF while parsing a value");
      if (peek() != c) throw error("expected ident");
      ++pos_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Scans by the JSON grammar first and converts afterwards, so forms from_chars might accept but
  // JSON forbids do not get through. Negative integers become int64, others uint64, and a fraction
  // or exponent makes the value a double even if it is whole.
  nlohmann::json parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) throw error("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: in {"x":01} the error names the 1, at column 7.
      if (!at_end() && is_digit(peek())) throw error("invalid number");
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      throw error("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) throw error("EOF while parsing a value");
      if (!is_digit(peek())) throw error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) throw error("EOF while parsing a value");
      if (!is_digit(peek())) throw error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // 18446744073709551615 still fits uint64; one more fails the conversion and falls through to
      // double, which an integer field then refuses as a floating point value.
      if (negative) {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && p == last) return n;
      } else {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && p == last) return n;
      }
      // Too wide for an integer: read as a floating-point number, as JSON readers do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // A literal such as 1e999 has no finite double and ends here.
    if (ec != std::errc() || p != last) throw error("number out of range");
    return d;
  }

  // Reads exactly four hex digits of either case. pos_ stays on a digit that does not fit, so the
  // error names it.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) throw error("EOF while parsing a string");
      const char c = peek();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else throw error("invalid escape");
      ++pos_;
    }
    return v;
  }

  // Expects a code point up to 0x10ffff that is not a surrogate, which the checks in parse_string
  // ensure. For example 0xe9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Length of the UTF-8 sequence at pos_, or 0 when it is not well-formed.
  std::size_t utf8_length() const {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[pos_ + k]); };
    const std::size_t left = text_.size() - pos_;
    const unsigned char c = b(0);
    const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
    // Lead bytes c0 and c1 could only start overlong forms and fall through to 0, as do stray
    // continuation bytes and anything above f4. The limits on f0 and f4 further down keep the
    // result between U+10000 and U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
      if (c == 0xed && b(1) > 0x9f) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xf0 && b(1) < 0x90) return 0;
      if (c == 0xf4 && b(1) > 0x8f) return 0;
      return 4;
    }
    return 0;
  }

  // Expects pos_ on the opening quote and returns the decoded content, so keys written with
  // escapes still match field names. The result is well-formed UTF-8, because raw bytes and
  // escapes are both checked before being appended.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) throw error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) throw error("EOF while parsing a string");
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xdc00 && cp <= 0xdfff) throw error("lone leading surrogate in hex escape");
            if (cp >= 0xd800 && cp <= 0xdbff) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                throw error("unexpected end of hex escape");
              pos_ += 2;
              const std::uint32_t low = hex4();
              if (low < 0xdc00 || low > 0xdfff) throw error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            append_utf8(out, cp);
            break;
          }
          // Steps back because pos_ has already passed the escape letter, which is the byte the
          // message should name.
          default: --pos_; throw error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_length();
      if (n == 0) throw error("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  // A view of the caller's text, which must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<PersistedConfig> persisted_config_from_text(std::string_view text) {
  try {
    // The whole read happens within this expression, and the returned record owns its strings, so
    // nothing in it points into text afterwards.
    return TextReader(text).parse();
  } catch (ReadError& e) {
    return fail(std::move(e.message));
  }
}

}  // namespace vorsel::desktop
