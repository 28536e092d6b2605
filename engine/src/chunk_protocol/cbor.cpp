/*
 * Encodes and decodes CBOR: the writer appends item heads and string contents to one output
 * buffer, and the reader walks a body with a single cursor. On the reading side, raw_head decodes
 * one head, and head adds tag skipping, the nesting limit and the refusal of unsupported simple
 * values. A head leaves the cursor on the item's content, so that content must be consumed, by a
 * string reader, skip or reads of the nested items, before the next sibling is read. Errors carry
 * a byte offset into the body.
 */
#include "engine/src/chunk_protocol/cbor.hpp"

#include "engine/src/lib/utf8_text.hpp"

namespace vorsel::cbor {

// Picks the shortest form that holds the argument. A text string of 500 bytes gives 0x79 0x01
// 0xf4: major 3 in the top three bits, 25 for a two-byte argument, then 500 with its high byte
// first.
void Writer::head(Major major, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  auto put_be = [&](int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<std::uint8_t>(argument >> (8 * k)));
  };
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | argument));
  } else if (argument <= 0xff) {
    out_.push_back(m | 24);
    put_be(1);
  } else if (argument <= 0xffff) {
    out_.push_back(m | 25);
    put_be(2);
  } else if (argument <= 0xffffffffull) {
    out_.push_back(m | 26);
    put_be(4);
  } else {
    out_.push_back(m | 27);
    put_be(8);
  }
}

// The length counts bytes, not characters. Callers must pass valid UTF-8, since nothing is checked
// here and definite_string refuses anything else.
void Writer::text(std::string_view s) {
  head(Major::text_string, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(libp2p::BytesView b) {
  head(Major::byte_string, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

std::unexpected<Error> Reader::error_at(std::size_t offset, std::string what) const {
  return fail(std::move(what) + " at offset " + std::to_string(offset));
}

std::unexpected<Error> Reader::error(std::string what) const { return error_at(pos_, std::move(what)); }

Result<Head> Reader::raw_head() {
  if (at_end()) return error("unexpected end of input");
  Head h;
  h.offset = pos_;
  h.initial = body_[pos_++];
  h.major = static_cast<Major>(h.initial >> 5);
  const std::uint8_t info = h.initial & 0x1f;
  if (info < 24) {
    h.argument = info;
  } else if (info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. Longer forms than needed are
    // accepted: 0x18 0x05 reads as 5.
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (body_.size() - pos_ < bytes) return error("unexpected end of input");
    for (std::size_t k = 0; k < bytes; ++k) h.argument = (h.argument << 8) | body_[pos_++];
  } else if (info <= 30) {
    return error_at(h.offset, "reserved initial byte");
  } else if (h.major == Major::unsigned_int || h.major == Major::negative_int || h.major == Major::tag) {
    return error_at(h.offset, "reserved initial byte");
  } else {
    h.indefinite = true;  // for major 7 this is the break byte, which head() refuses
  }
  return h;
}

Result<Head> Reader::head(int level) {
  for (;;) {
    LIBP2P_TRY(Head h, raw_head());
    if (h.major == Major::tag) {
      // Each tag uses up a level, so a long chain of tags cannot escape the limit. A tag at
      // kMaxNesting still passes, but only a scalar or string may follow it.
      if (level > kMaxNesting) return error_at(h.offset, "recursion limit exceeded");
      ++level;
      continue;
    }
    if (h.major == Major::simple) {
      const std::uint8_t info = h.initial & 0x1f;
      // Callers that allow a break must try take_break first.
      if (h.initial == kBreak) return error_at(h.offset, "unexpected break");
      // What remains is false, true, null, undefined and the three float widths.
      if (info < 20 || info == 24) return error_at(h.offset, "unassigned simple value");
    }
    if ((h.major == Major::array || h.major == Major::map) && level > kMaxNesting)
      return error_at(h.offset, "recursion limit exceeded");
    h.level = level;
    return h;
  }
}

// Moves the cursor only on a break. At the end of input it returns false, so the caller's loop
// goes on to read a head and fails there.
bool Reader::take_break() {
  if (!at_end() && body_[pos_] == kBreak) {
    ++pos_;
    return true;
  }
  return false;
}

Result<std::size_t> Reader::definite_bytes_at(const Head& h) {
  // Comparing with the bytes left avoids the overflow that adding a huge argument to pos_ could
  // cause.
  if (h.argument > body_.size() - pos_) return error("unexpected end of input");
  const std::size_t at = pos_;
  pos_ += static_cast<std::size_t>(h.argument);
  return at;
}

Result<std::string> Reader::definite_string(const Head& h) {
  if (h.argument > body_.size() - pos_) return error("unexpected end of input");
  const auto n = static_cast<std::size_t>(h.argument);
  std::string s(reinterpret_cast<const char*>(body_.data() + pos_), n);
  // The cursor has not moved yet, so the error points at the string's first byte.
  if (h.major == Major::text_string && !utf8::valid(s)) return error("invalid UTF-8 in text string");
  pos_ += n;
  return s;
}

Result<std::string> Reader::string_body(const Head& h) {
  if (!h.indefinite) return definite_string(h);
  std::string joined;
  while (!take_break()) {
    // raw_head keeps tags visible, so a tagged chunk is refused. Chunks are validated one by one,
    // so a character split across two fails.
    LIBP2P_TRY(Head chunk, raw_head());
    if (chunk.major != h.major || chunk.indefinite)
      return error_at(chunk.offset, "invalid chunk in indefinite-length string");
    LIBP2P_TRY(std::string part, definite_string(chunk));
    joined += part;
  }
  return joined;
}

Result<void> Reader::skip(const Head& h) {
  switch (h.major) {
    case Major::byte_string:
    case Major::text_string: {
      // Decoded rather than jumped over, so that skipped text is still checked for UTF-8.
      LIBP2P_TRY([[maybe_unused]] std::string ignored, string_body(h));
      return {};
    }
    case Major::array:
    case Major::map: {
      // Each item takes at least one byte, so a huge announced count ends at the body's end.
      const std::uint64_t per_entry = h.major == Major::map ? 2 : 1;
      if (h.indefinite) {
        // A break is accepted only between entries; one between a map's key and value reaches
        // head, which refuses it.
        while (!take_break()) {
          for (std::uint64_t k = 0; k < per_entry; ++k) {
            LIBP2P_TRY(Head item, head(h.level + 1));
            LIBP2P_CHECK(skip(item));
          }
        }
      } else {
        for (std::uint64_t i = 0; i < h.argument; ++i) {
          for (std::uint64_t k = 0; k < per_entry; ++k) {
            LIBP2P_TRY(Head item, head(h.level + 1));
            LIBP2P_CHECK(skip(item));
          }
        }
      }
      return {};
    }
    default:
      return {};  // integers and simple values are whole once their head is read
  }
}

std::string_view describe(const Head& h) {
  switch (h.major) {
    case Major::unsigned_int: return "unsigned integer";
    case Major::negative_int: return "negative integer";
    case Major::byte_string: return "byte string";
    case Major::text_string: return "text string";
    case Major::array: return "array";
    case Major::map: return "map";
    case Major::tag: return "tag";
    case Major::simple:
      switch (h.initial) {
        case kFalse:
        case kTrue: return "boolean";
        case kNull: return "null";
        case kUndefined: return "undefined";
        // Holds for heads returned by head, which has already refused the other simple values.
        default: return "floating-point number";
      }
  }
  return "item";
}

}  // namespace vorsel::cbor
