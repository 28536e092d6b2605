/*
 * Turns Kademlia messages into length-prefixed frames and back, over a stream or over bytes
 * already in memory. Reading takes the varint length, holds it against the caller's limit and only
 * then gathers and decodes the body; writing encodes first and checks the size before a byte goes
 * out. FrameReader does the same across calls: it loops between trying to cut a frame from its
 * buffer and reading more, and carries surplus bytes over to the next call.
 */
#include "libp2p/protocols/kad/kad_framing.hpp"

#include <algorithm>

#include "libp2p/core/varint.hpp"

namespace libp2p::kad {

namespace {

// The limit covers the body alone, without its prefix, and a body of exactly `max_size` passes.
Result<void> check_length(uint64_t len, size_t max_size) {
  if (len > max_size)
    return fail(Errc::frame_too_large, "kademlia message of " + std::to_string(len) + " bytes exceeds " +
                                           std::to_string(max_size));
  return {};
}

}  // namespace

awaitable<Result<std::optional<KadMessage>>> read_message(ByteStream& s, size_t max_size) {
  auto len = co_await read_uvarint(s);
  if (!len) {
    if (len.error().is(Errc::eof)) co_return std::optional<KadMessage>{};
    co_return std::unexpected(std::move(len).error());
  }
  if (auto ok = check_length(*len, max_size); !ok) co_return std::unexpected(std::move(ok).error());
  Bytes body(static_cast<size_t>(*len));
  if (auto ok = co_await read_exact(s, body); !ok) co_return std::unexpected(std::move(ok).error());
  LIBP2P_CO_TRY(auto m, decode_message(body));
  co_return std::optional<KadMessage>(std::move(m));
}

awaitable<Result<void>> write_message(ByteStream& s, const KadMessage& m, size_t max_size, size_t* written) {
  const Bytes body = encode_message(m);
  if (auto ok = check_length(body.size(), max_size); !ok) co_return std::unexpected(std::move(ok).error());
  // Set before the write, so serve_stream also charges for a frame whose write fails; a message
  // refused for its size leaves it untouched. A 300-byte body gives 2 + 300 = 302.
  if (written) *written = varint::encoded_size(body.size()) + body.size();
  co_return co_await write_length_prefixed(s, body);
}

awaitable<Result<std::optional<KadMessage>>> FrameReader::read(ByteStream& s, size_t max_size) {
  for (;;) {
    const BytesView held(buffer_.data() + start_, buffer_.size() - start_);
    if (!held.empty()) {
      auto len = varint::decode(held);
      if (len) {
        if (auto ok = check_length(len->value, max_size); !ok) co_return std::unexpected(std::move(ok).error());
        const size_t frame = len->size + static_cast<size_t>(len->value);
        if (held.size() >= frame) {
          auto m = decode_message(held.subspan(len->size, static_cast<size_t>(len->value)));
          // The frame counts as taken even when its body failed to decode.
          start_ += frame;
          last_frame_ = frame;
          if (start_ == buffer_.size()) {
            buffer_ = Bytes{};  // freed, not kept: the stream may now wait long
            start_ = 0;
          }
          if (!m) co_return std::unexpected(std::move(m).error());
          co_return std::optional<KadMessage>(std::move(*m));
        }
      } else if (!len.error().is(Errc::eof)) {
        // An eof from the decoder only means the prefix is still cut short, which more bytes can
        // mend; other errors end the read.
        co_return std::unexpected(std::move(len).error());
      }
    }
    // Room for more: what is held moves to the front, and a long frame is read whole.
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const size_t had = buffer_.size();
    // With nothing held the next frame may be far off: a small read. Inside a frame the read
    // takes the rest of it whole, or at least a large read's worth.
    size_t want = had == 0 ? first_read_ : std::max(first_read_, FrameReader::kLargeRead);
    // The subtraction cannot wrap: a frame held whole has returned above. With 256 bytes held of a
    // 10,002-byte frame, this asks for 9,746 instead of 4,096.
    if (auto len = varint::decode(buffer_); len) want = std::max(want, len->size + static_cast<size_t>(len->value) - had);
    buffer_.resize(had + want);
    auto n = co_await s.read_some(MutableBytesView(buffer_.data() + had, want));
    // Cuts off the unfilled tail, which would otherwise be parsed as received bytes.
    buffer_.resize(had + (n ? *n : 0));
    received_ += n ? *n : 0;
    if (!n) {
      if (n.error().is(Errc::eof) && buffer_.empty()) co_return std::optional<KadMessage>{};
      if (n.error().is(Errc::eof)) co_return fail(Errc::eof, "stream ended inside a kademlia message");
      co_return std::unexpected(std::move(n).error());
    }
  }
}

Result<DecodedFrame> decode_frame(BytesView in, size_t max_size) {
  LIBP2P_TRY(auto len, varint::decode(in));
  if (auto ok = check_length(len.value, max_size); !ok) return std::unexpected(std::move(ok).error());
  // Subtracting is sound because the prefix was decoded from `in` itself.
  if (in.size() - len.size < len.value) return fail(Errc::eof, "kademlia frame incomplete");
  LIBP2P_TRY(auto m, decode_message(in.subspan(len.size, static_cast<size_t>(len.value))));
  return DecodedFrame{std::move(m), len.size + static_cast<size_t>(len.value)};
}

}  // namespace libp2p::kad
