/*
 * Builds exact reads, varints and length-prefixed messages out of a stream's read_some and
 * write_all. The first failure is passed up, and bytes already read or written by then are not put
 * back.
 */
#include "libp2p/core/byte_stream.hpp"

#include "libp2p/core/varint.hpp"

namespace libp2p {

awaitable<Result<void>> ByteStream::write_parts(std::span<const BytesView> parts) {
  for (BytesView part : parts) {
    if (part.empty()) continue;
    auto r = co_await write_all(part);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

awaitable<Result<void>> read_exact(ByteStream& s, MutableBytesView buf) {
  size_t got = 0;
  // Ends only when the buffer is full or on an error, so read_some has to report the end of the
  // stream as an error.
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    got += *n;
  }
  co_return Result<void>{};
}

awaitable<Result<uint64_t>> read_uvarint(ByteStream& s, size_t max_bytes) {
  uint8_t buf[varint::kMaxBytes];
  if (max_bytes > varint::kMaxBytes) max_bytes = varint::kMaxBytes;
  for (size_t i = 0; i < max_bytes; ++i) {
    // One byte at a time, so nothing after the varint is taken from the stream. With bytes 96 01
    // the first has its high bit set and the second ends the number: 0x16 + (1 << 7) = 150.
    auto r = co_await read_exact(s, MutableBytesView(buf + i, 1));
    if (!r) co_return std::unexpected(std::move(r).error());
    if ((buf[i] & 0x80) == 0) {
      auto d = varint::decode(BytesView(buf, i + 1), max_bytes);
      if (!d) co_return std::unexpected(std::move(d).error());
      co_return d->value;
    }
  }
  co_return fail(Errc::protocol_violation, "varint too long");
}

awaitable<Result<Bytes>> read_length_prefixed(ByteStream& s, size_t max_len) {
  auto len = co_await read_uvarint(s);
  if (!len) co_return std::unexpected(std::move(len).error());
  // Checked before the allocation, so a length sent by the peer cannot make the buffer larger than
  // max_len.
  if (*len > max_len) co_return fail(Errc::frame_too_large, "message too large");
  Bytes out(static_cast<size_t>(*len));
  auto r = co_await read_exact(s, out);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return out;
}

awaitable<Result<void>> write_length_prefixed(ByteStream& s, BytesView payload) {
  Bytes frame;
  frame.reserve(payload.size() + varint::kMaxBytes);
  varint::append(frame, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  co_return co_await s.write_all(frame);
}

}  // namespace libp2p
