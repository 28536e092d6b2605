/*
 * Turns chunk requests and responses into CBOR bodies and back, and moves those bodies over
 * streams in length frames. Decoding goes through read_struct, which handles the map or array
 * around the fields and calls back for each field's value; expect_end then refuses leftover bytes.
 * Chunk data avoids copies in both directions: a response is written as head, data and tail from
 * separate buffers, and a received body's buffer is reused as the data. Local failures become
 * InvalidData errors at the stream methods.
 */
#include "engine/src/chunk_protocol/chunk_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "engine/src/chunk_protocol/cbor.hpp"
#include "engine/src/lib/utf8_text.hpp"
#include "libp2p/core/debug_quote.hpp"
#include "libp2p/protocols/request_response/frame.hpp"

namespace vorsel {
namespace {

namespace rr = libp2p::request_response;
using cbor::Head;
using cbor::Major;
using cbor::Reader;

constexpr std::array<std::string_view, 1> kRequestFields = {"chunk_id"};
// The order is part of the format: a position here is the integer key, the place in the array
// form, the bit in the required mask and the case in decode_response.
constexpr std::array<std::string_view, 3> kResponseFields = {"found", "data", "error"};

std::unexpected<Error> type_error(const Reader& r, const Head& h, std::string_view expected) {
  return r.error_at(h.offset, "invalid type: " + std::string(cbor::describe(h)) + ", expected " + std::string(expected));
}

// The field a map key names: its position, nothing (an unknown key, to be skipped with its
// value), or an error for keys of other types.
Result<std::optional<std::size_t>> field_of_key(Reader& r, int level, std::span<const std::string_view> names) {
  LIBP2P_TRY(Head k, r.head(level));
  if (k.major == Major::text_string || k.major == Major::byte_string) {
    LIBP2P_TRY(std::string key, r.string_body(k));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (key == names[i]) return i;
    return std::nullopt;
  }
  // An integer key is a field position: in a response 1 means data, while 7 is unknown and is
  // skipped with its value.
  if (k.major == Major::unsigned_int) {
    if (k.argument < names.size()) return static_cast<std::size_t>(k.argument);
    return std::nullopt;
  }
  return type_error(r, k, "field identifier");
}

// Reads a struct in map form (any key order, unknown keys skipped, no duplicates, the
// `required` fields present) or array form (every field, in order). `read_field(i, level)`
// reads the value of field i.
template <class ReadField>
Result<void> read_struct(Reader& r, std::string_view what, std::span<const std::string_view> names,
                         std::uint32_t required, ReadField read_field) {
  LIBP2P_TRY(Head top, r.head(1));
  const std::size_t n = names.size();
  const std::string expected_len =
      std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");

  if (top.major == Major::array) {
    // The array form has no optional fields: a response of two elements is refused, even though
    // the map form may leave out error.
    if (!top.indefinite && top.argument != n)
      return r.error_at(top.offset, "invalid length " + std::to_string(top.argument) + ", expected " + expected_len);
    for (std::size_t i = 0; i < n; ++i) {
      // A break here comes too early, and i is the number of elements already read.
      if (top.indefinite && r.take_break())
        return r.error("invalid length " + std::to_string(i) + ", expected " + expected_len);
      LIBP2P_CHECK(read_field(i, top.level + 1));
    }
    // An indefinite array must close right after its last field; anything but a break means there
    // are too many elements.
    if (top.indefinite && !r.take_break())
      return r.error("invalid length: more than " + std::to_string(n) + ", expected " + expected_len);
    return {};
  }

  if (top.major == Major::map) {
    std::uint32_t seen = 0;
    // The entry count comes from the sender, but a false one cannot keep the loop going: reading a
    // head past the end of the body is an error.
    for (std::uint64_t i = 0; top.indefinite || i < top.argument; ++i) {
      if (top.indefinite && r.take_break()) break;
      // Taken before the key is read, so that a duplicate is reported where its key starts.
      const std::size_t key_offset = r.offset();
      LIBP2P_TRY(std::optional<std::size_t> field, field_of_key(r, top.level + 1, names));
      if (!field) {
        LIBP2P_TRY(Head value, r.head(top.level + 1));
        LIBP2P_CHECK(r.skip(value));
        continue;
      }
      // One bit per field, so a struct read this way can have at most 32 fields. After found and
      // data, seen is 0b011, and a second data key meets its bit already set.
      const std::uint32_t bit = 1u << *field;
      if (seen & bit) return r.error_at(key_offset, "duplicate field `" + std::string(names[*field]) + "`");
      seen |= bit;
      LIBP2P_CHECK(read_field(*field, top.level + 1));
    }
    for (std::size_t i = 0; i < n; ++i)
      if ((required & (1u << i)) && !(seen & (1u << i)))
        return r.error("missing field `" + std::string(names[i]) + "`");
    return {};
  }

  return type_error(r, top, what);
}

// Takes a head that was already read, because read_optional_text has to look at it for null first.
Result<std::string> text_value(Reader& r, const Head& h) {
  if (h.major == Major::text_string) return r.string_body(h);
  if (h.major == Major::byte_string) {
    LIBP2P_TRY(std::string s, r.string_body(h));
    // string_body checks UTF-8 only for text strings, so text sent as a byte string is checked
    // here.
    if (!utf8::valid(s)) return r.error_at(h.offset, "invalid UTF-8 in byte string");
    return s;
  }
  return type_error(r, h, "a string");
}

Result<std::string> read_text(Reader& r, int level) {
  LIBP2P_TRY(Head h, r.head(level));
  return text_value(r, h);
}

Result<std::optional<std::string>> read_optional_text(Reader& r, int level) {
  LIBP2P_TRY(Head h, r.head(level));
  // Only null stands for an absent text; undefined falls through to a type error.
  if (h.initial == cbor::kNull) return std::nullopt;
  LIBP2P_TRY(std::string s, text_value(r, h));
  return s;
}

Result<bool> read_bool(Reader& r, int level) {
  LIBP2P_TRY(Head h, r.head(level));
  if (h.initial == cbor::kTrue) return true;
  if (h.initial == cbor::kFalse) return false;
  return type_error(r, h, "a boolean");
}

// Where a definite byte string's contents lie in the body, so that they can be taken from
// it without a copy.
struct DataSpan {
  std::size_t at = 0, size = 0;
};

// `span`, when given, receives where the data lies instead of a copy of it, if it is a
// definite byte string (the common form: what every writer of this system sends).
Result<libp2p::Bytes> read_data(Reader& r, int level, std::size_t body_size, std::optional<DataSpan>* span) {
  LIBP2P_TRY(Head h, r.head(level));
  // The returned bytes are empty on this path, so a caller that passes a span must look at it
  // before using the result. Indefinite strings are in pieces and have to be joined, so they take
  // the copying path below.
  if (span && h.major == Major::byte_string && !h.indefinite) {
    LIBP2P_TRY(std::size_t at, r.definite_bytes_at(h));
    *span = DataSpan{at, static_cast<std::size_t>(h.argument)};
    return libp2p::Bytes{};
  }
  if (h.major == Major::byte_string || h.major == Major::text_string) {
    LIBP2P_TRY(std::string s, r.string_body(h));
    return libp2p::Bytes(s.begin(), s.end());
  }
  if (h.major != Major::array) return type_error(r, h, "a byte string");
  // The remaining form is an array of integers, one for each byte: the body 83 01 02 03 gives the
  // bytes 1, 2 and 3.
  libp2p::Bytes out;
  // Every element takes at least one byte of the body, so that bounds the reservation.
  if (!h.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.argument, body_size)));
  for (std::uint64_t i = 0; h.indefinite || i < h.argument; ++i) {
    if (h.indefinite && r.take_break()) break;
    LIBP2P_TRY(Head e, r.head(h.level + 1));
    if (e.major != Major::unsigned_int) return type_error(r, e, "u8");
    // Checked before the cast below, which would otherwise turn 256 into 0.
    if (e.argument > 255)
      return r.error_at(e.offset, "invalid value: integer `" + std::to_string(e.argument) + "`, expected u8");
    out.push_back(static_cast<std::uint8_t>(e.argument));
  }
  return out;
}

Result<void> expect_end(const Reader& r) {
  if (!r.at_end()) return r.error("trailing data");
  return {};
}

rr::IoError invalid_data(std::string message) {
  return rr::IoError::custom(rr::IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

Result<libp2p::Bytes> encode_chunk_request(const ChunkRequest& request) {
  if (!utf8::valid(request.chunk_id)) return fail("chunk_id is not valid UTF-8");
  cbor::Writer w;
  w.reserve(16 + request.chunk_id.size());
  w.map(1);
  w.text("chunk_id");
  w.text(request.chunk_id);
  return std::move(w).take();
}

// The byte string head in `head` announces data.size() bytes that are not written here, so exactly
// those bytes must go between head and tail. For a full chunk of 262,144 bytes without an error,
// head takes 18 bytes and tail 7.
Result<ChunkResponseEnvelope> encode_chunk_response_envelope(const ChunkResponse& response) {
  if (response.error && !utf8::valid(*response.error)) return fail("error is not valid UTF-8");
  cbor::Writer head;
  head.reserve(32);
  head.map(3);
  head.text("found");
  head.boolean(response.found);
  head.text("data");
  head.head(Major::byte_string, response.data.size());
  cbor::Writer tail;
  tail.reserve(16 + (response.error ? response.error->size() : 0));
  // The map above announces three entries, so error is written even when there is none, as null.
  tail.text("error");
  if (response.error)
    tail.text(*response.error);
  else
    tail.null();
  return ChunkResponseEnvelope{std::move(head).take(), std::move(tail).take()};
}

Result<libp2p::Bytes> encode_chunk_response(const ChunkResponse& response) {
  LIBP2P_TRY(ChunkResponseEnvelope envelope, encode_chunk_response_envelope(response));
  libp2p::Bytes body;
  body.reserve(envelope.head.size() + response.data.size() + envelope.tail.size());
  body.insert(body.end(), envelope.head.begin(), envelope.head.end());
  body.insert(body.end(), response.data.begin(), response.data.end());
  body.insert(body.end(), envelope.tail.begin(), envelope.tail.end());
  return body;
}

Result<ChunkRequest> decode_chunk_request(libp2p::BytesView body) {
  Reader r(body);
  ChunkRequest out;
  // The callback ignores the index since there is only one field; the mask 0b1 makes it required.
  LIBP2P_CHECK(read_struct(r, "struct ChunkRequest", kRequestFields, 0b1, [&](std::size_t, int level) -> Result<void> {
    LIBP2P_TRY(out.chunk_id, read_text(r, level));
    return {};
  }));
  LIBP2P_CHECK(expect_end(r));
  return out;
}

namespace {

// With a span given, out.data may come back empty and the span filled; only the overload that owns
// the body passes one.
Result<ChunkResponse> decode_response(libp2p::BytesView body, std::optional<DataSpan>* span) {
  Reader r(body);
  ChunkResponse out;
  auto field = [&](std::size_t i, int level) -> Result<void> {
    switch (i) {
      case 0: {
        LIBP2P_TRY(out.found, read_bool(r, level));
        return {};
      }
      case 1: {
        LIBP2P_TRY(out.data, read_data(r, level, body.size(), span));
        return {};
      }
      default: {
        LIBP2P_TRY(out.error, read_optional_text(r, level));
        return {};
      }
    }
  };
  // The mask 0b011 requires found and data; a map without error decodes with error unset.
  LIBP2P_CHECK(read_struct(r, "struct ChunkResponse", kResponseFields, 0b011, field));
  LIBP2P_CHECK(expect_end(r));
  return out;
}

}  // namespace

Result<ChunkResponse> decode_chunk_response(libp2p::BytesView body) { return decode_response(body, nullptr); }

Result<ChunkResponse> decode_chunk_response(libp2p::Bytes&& body) {
  std::optional<DataSpan> span;
  LIBP2P_TRY(ChunkResponse out, decode_response(body, &span));
  // No span means the data came in another form and out.data already holds its copy. Otherwise the
  // data is shifted to the front with memmove, because the old and new ranges can overlap.
  if (span) {
    // The body's own buffer becomes the data: the bytes before it are a few dozen at most.
    if (span->at > 0) std::memmove(body.data(), body.data() + span->at, span->size);
    // Must follow the move, since it cuts off the end of the buffer: with data at 18 and 262,144
    // bytes long, the last 18 data bytes lie beyond the new size until they are shifted.
    body.resize(span->size);
    out.data = std::move(body);
  }
  return out;
}

std::string chunk_response_debug(const ChunkResponse& response, std::size_t max_data_bytes) {
  std::string out = "ChunkResponse { found: ";
  out += response.found ? "true" : "false";
  out += ", data: [";
  const std::size_t listed = std::min(response.data.size(), max_data_bytes);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i) out += ", ";
    out += std::to_string(response.data[i]);
  }
  // With a limit of 2, five bytes print as [1, 2, ...] (5 bytes); with a limit of 0, as [...] (5
  // bytes).
  if (listed < response.data.size()) {
    out += listed ? ", ...] (" : "...] (";
    out += std::to_string(response.data.size());
    out += " bytes)";
  } else {
    out += ']';
  }
  out += ", error: ";
  if (response.error) {
    out += "Some(";
    out += libp2p::debug_quoted(*response.error);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

libp2p::awaitable<rr::IoResult<ChunkRequest>> ChunkCodec::read_request(const std::string&, libp2p::ByteStream& s) {
  auto body = co_await rr::read_frame(s, config_.max_request_body, "request");
  // Frame and stream errors pass through unchanged; only decode failures are wrapped as
  // InvalidData.
  if (!body) co_return std::unexpected(std::move(body).error());
  auto msg = decode_chunk_request(*body);
  if (!msg) co_return std::unexpected(invalid_data("CBOR decode error: " + msg.error().message()));
  co_return std::move(*msg);
}

libp2p::awaitable<rr::IoResult<ChunkResponse>> ChunkCodec::read_response(const std::string&, libp2p::ByteStream& s) {
  auto body = co_await rr::read_frame(s, config_.max_response_body, "response");
  if (!body) co_return std::unexpected(std::move(body).error());
  // The move selects the overload that keeps the body's buffer as the chunk data; passing *body as
  // an lvalue would copy the chunk.
  auto msg = decode_chunk_response(std::move(*body));
  if (!msg) co_return std::unexpected(invalid_data("CBOR decode error: " + msg.error().message()));
  co_return std::move(*msg);
}

libp2p::awaitable<rr::IoResult<void>> ChunkCodec::write_request(const std::string&, libp2p::ByteStream& s,
                                                                ChunkRequest request) {
  auto body = encode_chunk_request(request);
  if (!body) co_return std::unexpected(invalid_data("CBOR encode error: " + body.error().message()));
  co_return co_await rr::write_frame(s, *body);
}

libp2p::awaitable<rr::IoResult<void>> ChunkCodec::write_response(const std::string&, libp2p::ByteStream& s,
                                                                 ChunkResponse response) {
  auto envelope = encode_chunk_response_envelope(response);
  if (!envelope) co_return std::unexpected(invalid_data("CBOR encode error: " + envelope.error().message()));
  // These are views, so envelope and response must stay alive until write_frame ends; both are
  // held by this coroutine, response because it is taken by value. Their order is the order on the
  // wire.
  const libp2p::BytesView parts[] = {envelope->head, response.data, envelope->tail};
  co_return co_await rr::write_frame(s, parts);
}

}  // namespace vorsel
