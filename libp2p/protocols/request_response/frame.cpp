/*
 * Reads and writes length-prefixed frames on a byte stream, turning stream errors into IoError.
 * One writer takes a whole body, the other a list of parts that it sends as a single frame. An
 * error partway through leaves the stream inside a frame, so no further frame can be read from or
 * written to it in step.
 */
#include "libp2p/protocols/request_response/frame.hpp"

namespace libp2p::request_response {

namespace {
// Parts up to this size are copied next to the length rather than written on their own.
constexpr size_t kGatheredPartMax = 1024;

// Most significant byte first: 300 becomes 00 00 01 2c.
void put_length(Bytes& out, uint32_t len) {
  out.push_back(static_cast<uint8_t>(len >> 24));
  out.push_back(static_cast<uint8_t>(len >> 16));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
}
}  // namespace

awaitable<IoResult<Bytes>> read_frame(ByteStream& s, size_t limit, std::string_view what) {
  uint8_t header[4];
  auto h = co_await read_exact(s, header);
  if (!h) co_return std::unexpected(IoError::from_stream_error(h.error()));
  uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                 uint32_t{header[3]};
  // A length equal to the limit passes. The refused body stays unread in the stream.
  if (len > limit)
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::string(what) + " too large: " +
                                                                           std::to_string(len) + " > " +
                                                                           std::to_string(limit)));
  Bytes body(len, 0);
  if (len > 0) {
    auto b = co_await read_exact(s, body);
    if (!b) co_return std::unexpected(IoError::from_stream_error(b.error()));
  }
  co_return body;
}

awaitable<IoResult<void>> write_frame(ByteStream& s, BytesView body) {
  // The length field has 32 bits; a larger size would be cut by the cast below and announce a
  // wrong length.
  if (body.size() > 0xffffffffu)
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "frame too large to encode"));
  uint32_t len = static_cast<uint32_t>(body.size());
  const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  auto h = co_await s.write_all(header);
  if (!h) co_return std::unexpected(IoError::from_stream_error(h.error()));
  if (!body.empty()) {
    auto b = co_await s.write_all(body);
    if (!b) co_return std::unexpected(IoError::from_stream_error(b.error()));
  }
  co_return IoResult<void>{};
}

awaitable<IoResult<void>> write_frame(ByteStream& s, std::span<const BytesView> parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total > 0xffffffffu)
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "frame too large to encode"));
  Bytes pending;
  pending.reserve(4 + kGatheredPartMax);
  put_length(pending, static_cast<uint32_t>(total));
  // Captures `pending` and `s` by reference, which holds because each flush is awaited before this
  // function goes on.
  auto flush = [&]() -> awaitable<IoResult<void>> {
    if (pending.empty()) co_return IoResult<void>{};
    auto w = co_await s.write_all(pending);
    pending.clear();
    if (!w) co_return std::unexpected(IoError::from_stream_error(w.error()));
    co_return IoResult<void>{};
  };
  for (const auto& p : parts) {
    // Parts of 10, 5000 and 20 bytes give three writes: 14 (length and first part), 5000, then 20.
    if (p.size() <= kGatheredPartMax) {
      pending.insert(pending.end(), p.begin(), p.end());
      continue;
    }
    // What was gathered must go out first, or the large part would overtake the length and earlier
    // parts.
    if (auto f = co_await flush(); !f) co_return f;
    auto w = co_await s.write_all(p);
    if (!w) co_return std::unexpected(IoError::from_stream_error(w.error()));
  }
  // Sends trailing small parts, and the bare length when the body is empty.
  co_return co_await flush();
}

}  // namespace libp2p::request_response
