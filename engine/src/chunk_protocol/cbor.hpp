#pragma once
// A small CBOR (RFC 8949) reader and writer, just enough for the chunk protocol's bodies.
// The writer emits preferred (shortest) heads. The reader is a pull parser that checks
// well-formedness as it goes: reserved initial bytes, unassigned simple values, stray
// breaks, invalid UTF-8, items that run past the end, and a nesting limit, so that hostile
// bodies end as error values without recursion running away.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel::cbor {

enum class Major : std::uint8_t {
  unsigned_int = 0,
  negative_int = 1,
  byte_string = 2,
  text_string = 3,
  array = 4,
  map = 5,
  tag = 6,
  simple = 7,
};

inline constexpr std::uint8_t kFalse = 0xf4;
inline constexpr std::uint8_t kTrue = 0xf5;
inline constexpr std::uint8_t kNull = 0xf6;
inline constexpr std::uint8_t kUndefined = 0xf7;
inline constexpr std::uint8_t kBreak = 0xff;

// Maps, arrays and tags, the outermost item being level 1.
inline constexpr int kMaxNesting = 127;

class Writer {
 public:
  void head(Major major, std::uint64_t argument);
  void text(std::string_view s);
  void bytes(libp2p::BytesView b);
  void boolean(bool v) { out_.push_back(v ? kTrue : kFalse); }
  void null() { out_.push_back(kNull); }
  void map(std::uint64_t entries) { head(Major::map, entries); }
  void reserve(std::size_t n) { out_.reserve(n); }

  libp2p::Bytes take() && { return std::move(out_); }

 private:
  libp2p::Bytes out_;
};

// One data item's head, with any tags in front of it already skipped.
struct Head {
  Major major = Major::unsigned_int;
  std::uint8_t initial = 0;    // the initial byte, for simple values
  std::uint64_t argument = 0;  // length, count or value; unused when indefinite
  bool indefinite = false;
  int level = 1;               // nesting level of this item
  std::size_t offset = 0;      // where its initial byte lies
};

class Reader {
 public:
  explicit Reader(libp2p::BytesView body) : body_(body) {}

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == body_.size(); }

  // Reads the head of the item at `level`, skipping tags. A break byte is refused here:
  // callers inside an indefinite item test for it first with take_break().
  Result<Head> head(int level);
  // Consumes a break byte if one is next.
  bool take_break();

  // The contents of a byte or text string whose head was just read (text is checked for
  // UTF-8; indefinite strings are joined).
  Result<std::string> string_body(const Head& h);
  // Where the contents of a definite-length byte string whose head was just read lie in the
  // body (nothing is copied); the reader moves past them.
  Result<std::size_t> definite_bytes_at(const Head& h);
  // Skips the rest of an item whose head was just read, checking it as it goes.
  Result<void> skip(const Head& h);

  // An error naming the offset where reading stopped.
  std::unexpected<Error> error(std::string what) const;
  std::unexpected<Error> error_at(std::size_t offset, std::string what) const;

 private:
  Result<Head> raw_head();
  Result<std::string> definite_string(const Head& h);

  libp2p::BytesView body_;
  std::size_t pos_ = 0;
};

// "integer", "text string", "map", ... for error messages.
std::string_view describe(const Head& h);

}  // namespace vorsel::cbor
