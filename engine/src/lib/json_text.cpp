/*
 * Turns JSON text into a tree of values by recursive descent and gives record readers the checks
 * they run on that tree. parse makes one Parser, whose value method dispatches on the first
 * character and is called again by array and object for what they contain. The cursor and the line
 * and column move together, so a parse error can name the place reached. The tree owns its strings
 * and does not need the source text afterwards. A reader calls pick_fields first, then the get_
 * functions on fields that were found, and require to refuse those that were not.
 */
#include "engine/src/lib/json_text.hpp"

#include <charconv>

#include "engine/src/lib/utf8_text.hpp"

namespace vorsel::json {

// The digit scan refuses -0, 1.0 and 1e3 although their values are whole. from_chars then catches
// overflow: 18446744073709551615 passes, one more gives nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind != Kind::number || text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string at(std::string msg, Position p) {
  return std::move(msg) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::number: {
      // Judged by spelling, so 1e3 counts as floating point, in line with as_u64, which refuses
      // it.
      const bool integral = v.text.find_first_of(".eE") == std::string::npos;
      return (integral ? "integer `" : "floating point `") + v.text + "`";
    }
    case Value::Kind::string: {
      std::string out = "string ";
      // Quotes at most the first 64 bytes, so a huge string cannot swell the error text.
      append_string(out, v.text.size() <= 64 ? std::string_view(v.text) : std::string_view(v.text).substr(0, 64));
      return out;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and land in the
  // branch for values below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

// Makes one pass over one text. s_ is only a view, so the text must outlive the Parser. On success
// a parsing method leaves the cursor just past what it read; error reports pos_ as it stands at
// the moment of the call.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run() {
    skip_ws();
    Value v;
    if (auto r = value(v, 0); !r) return std::unexpected(std::move(r).error());
    skip_ws();
    // Literals and numbers do not look at what follows them, so a top-level truex or 01x-like
    // remainder is not their concern: whatever is left after the one value is refused here.
    if (i_ != s_.size()) return error("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t values_ = 0;
  Position pos_;

  std::unexpected<Error> error(std::string msg) const {
    return std::unexpected(Error(libp2p::Errc::invalid_input, at(std::move(msg), pos_)));
  }
  std::unexpected<Error> eof_error(std::string_view what) const {
    return error("EOF while parsing " + std::string(what));
  }

  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Steps over one byte and counts it as one column. The caller must have ruled out the end of
  // input, since s_[i_] is read unchecked.
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  Result<void> value(Value& out, std::size_t depth) {
    if (done()) return eof_error("a value");
    // Containers and scalars both count, object keys do not. The 100,000th value still passes and
    // the next one fails before it is parsed.
    if (++values_ > kMaxValues) return error("too many values");
    out.pos = pos_;
    const char c = peek();
    switch (c) {
      // Only brackets add depth. The outermost one gets 1, so 128 nested arrays or objects parse
      // and the 129th is refused, which bounds the recursion.
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.kind = Value::Kind::string;
        return string(out.text);
      case 't': return literal("true", out, Value::Kind::boolean, true);
      case 'f': return literal("false", out, Value::Kind::boolean, false);
      case 'n': return literal("null", out, Value::Kind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return error("expected value");
    }
  }

  Result<void> literal(std::string_view word, Value& out, Value::Kind kind, bool b) {
    for (char w : word) {
      if (done()) return eof_error("a value");
      // trux fails here at the x, while tru runs out of input and gets the EOF error above.
      if (peek() != w) return error("expected value");
      advance();
    }
    out.kind = kind;
    out.boolean = b;
    return {};
  }

  bool digit() const { return !done() && peek() >= '0' && peek() <= '9'; }

  // Checks the grammar in order (sign, whole part, fraction, exponent) without converting
  // anything. The exact spelling goes into out.text, so large integers lose no digits.
  Result<void> number(Value& out) {
    const std::size_t start = i_;
    if (peek() == '-') advance();
    // The same split is used for fraction and exponent: input that ends after the minus is an EOF
    // error, while -x is an invalid number.
    if (!digit()) return done() ? eof_error("a value") : error("invalid number");
    if (peek() == '0') {
      advance();
      // A leading zero must be the whole integer part: 0, -0 and 0.5 pass, 01 does not.
      if (digit()) return error("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!done() && peek() == '.') {
      advance();
      if (!digit()) return done() ? eof_error("a value") : error("invalid number");
      while (digit()) advance();
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return done() ? eof_error("a value") : error("invalid number");
      while (digit()) advance();
    }
    out.kind = Value::Kind::number;
    out.text.assign(s_.substr(start, i_ - start));
    return {};
  }

  // Reads exactly four digits, starting just after the u, so 00e9 gives 14 * 16 + 9 = 0xE9.
  // Surrogates are left to string, which may need a second call to complete a pair.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (done()) return eof_error("a string");
      const char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return error("invalid escape");
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // One UTF-8 sequence copied through, validated (no overlongs, no surrogates).
  Result<void> utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(peek());
    std::size_t n;
    std::uint32_t cp;
    // The lead byte sets n, the number of continuation bytes. C0 and C1 could only begin overlong
    // forms and bytes above F4 lie past U+10FFFF, so they reach the error, as does a stray
    // continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) { n = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 2; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 3; cp = b0 & 0x07; }
    else return error("invalid unicode code point");
    // Must come before the loop, which reads up to s_[i_ + n].
    if (i_ + n >= s_.size()) return eof_error("a string");
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return error("invalid unicode code point");
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Lead bytes E0 and F0 still allow overlong forms such as E0 80 80, so the decoded value is
    // tested too. Two-byte forms need no test, as C2 already starts at 0x80.
    const bool overlong = (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return error("invalid unicode code point");
    out.append(s_.substr(i_, n + 1));
    i_ += n + 1;
    // The whole character is one column although i_ moves by two to four bytes, so columns count
    // code points, not bytes.
    ++pos_.column;
    return {};
  }

  // Appends the decoded contents to out without clearing it; both callers pass a string that is
  // still empty.
  Result<void> string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (done()) return eof_error("a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return {};
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (done()) return eof_error("a string");
        const char e = peek();
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            LIBP2P_TRY(std::uint32_t cp, hex4());
            // A value in this range is the second half of a pair and cannot stand first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // The second half must follow at once as another escape. The size test comes first,
              // so neither index goes past the end.
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                return error("unexpected end of hex escape");
              advance();
              advance();
              LIBP2P_TRY(std::uint32_t lo, hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
              // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) +
              // 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, static_cast<char32_t>(cp));
            break;
          }
          default: return error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      LIBP2P_CHECK(utf8(out));
    }
  }

  Result<void> array(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    out.kind = Value::Kind::array;
    advance();
    skip_ws();
    if (done()) return eof_error("a list");
    // The only place where a closing bracket may come without a value just before it; after a
    // comma it is refused as trailing.
    if (peek() == ']') {
      out.end_pos = pos_;
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      Value item;
      // depth goes on unchanged, since value adds one itself when the item opens a bracket.
      LIBP2P_CHECK(value(item, depth));
      out.items.push_back(std::move(item));
      skip_ws();
      if (done()) return eof_error("a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!done() && peek() == ']') return error("trailing comma");
        continue;
      }
      if (peek() == ']') {
        out.end_pos = pos_;
        advance();
        return {};
      }
      return error("expected `,` or `]`");
    }
  }

  // The same loop as array, with a key and a colon before each value. Repeated keys all go into
  // members in text order; pick_fields does the refusing.
  Result<void> object(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    out.kind = Value::Kind::object;
    advance();
    skip_ws();
    if (done()) return eof_error("an object");
    if (peek() == '}') {
      // Taken before advance, so that require can point at the closing brace itself and not at the
      // character after it.
      out.end_pos = pos_;
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      if (done()) return eof_error("an object");
      if (peek() != '"') return error("key must be a string");
      Member m;
      m.key_pos = pos_;
      LIBP2P_CHECK(string(m.key));
      skip_ws();
      if (done()) return eof_error("an object");
      if (peek() != ':') return error("expected `:`");
      advance();
      skip_ws();
      LIBP2P_CHECK(value(m.value, depth));
      out.members.push_back(std::move(m));
      skip_ws();
      if (done()) return eof_error("an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!done() && peek() == '}') return error("trailing comma");
        continue;
      }
      if (peek() == '}') {
        out.end_pos = pos_;
        advance();
        return {};
      }
      return error("expected `,` or `}`");
    }
  }
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

// The result lines up with keys: found[k] belongs to keys[k]. Its pointers lead into
// object.members, so object must stay alive and unchanged while they are in use. A key outside the
// list may repeat without an error.
Result<std::vector<const Value*>> pick_fields(const Value& object, std::span<const std::string_view> keys,
                                             std::string_view expected) {
  if (object.kind != Value::Kind::object)
    return fail(at("invalid type: " + describe(object) + ", expected " + std::string(expected), object.pos));
  std::vector<const Value*> found(keys.size(), nullptr);
  for (const Member& m : object.members) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (m.key != keys[k]) continue;
      if (found[k]) return fail(at("duplicate field `" + m.key + "`", m.key_pos));
      found[k] = &m.value;
    }
  }
  return found;
}

// found must come from pick_fields with the same keys, and index must be below their count.
Result<void> require(const Value& object, std::span<const std::string_view> keys,
                     const std::vector<const Value*>& found, std::size_t index) {
  if (found[index]) return {};
  return fail(at("missing field `" + std::string(keys[index]) + "`", object.end_pos));
}

Result<std::string> get_string(const Value& v) {
  if (v.kind != Value::Kind::string) return fail(at("invalid type: " + describe(v) + ", expected a string", v.pos));
  return v.text;
}

Result<std::uint64_t> get_u64(const Value& v) {
  if (auto n = v.as_u64()) return *n;
  // An integer as_u64 cannot take, such as -1, is an invalid value; 1.5 or a quoted "5" is an
  // invalid type.
  if (v.kind == Value::Kind::number && v.text.find_first_of(".eE") == std::string::npos)
    return fail(at("invalid value: " + describe(v) + ", expected u64", v.pos));
  return fail(at("invalid type: " + describe(v) + ", expected u64", v.pos));
}

Result<bool> get_bool(const Value& v) {
  if (v.kind != Value::Kind::boolean) return fail(at("invalid type: " + describe(v) + ", expected a boolean", v.pos));
  return v.boolean;
}

}  // namespace vorsel::json
