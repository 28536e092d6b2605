/*
 * Frames and unframes negotiation messages. The reader settles the length before it allocates or
 * reads the text, so an oversized claim costs no memory.
 */
#include "libp2p/multistream/message.hpp"

#include "libp2p/core/varint.hpp"

namespace libp2p::multistream {

void append_message(Bytes& out, std::string_view text) {
  // The length counts the newline: "ls" goes out as 3, 'l', 's', '\n'.
  varint::append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

awaitable<Result<std::string>> read_message(ByteStream& s) {
  // 1024 needs two varint bytes; a longer encoding is already too large.
  auto len = co_await read_uvarint(s, 2);
  if (!len) {
    // An overlong length prefix is reported with the same error as a length above the limit.
    if (len.error().is(Errc::protocol_violation))
      co_return fail(Errc::frame_too_large, "multistream message too large");
    co_return std::unexpected(std::move(len).error().context("reading multistream message"));
  }
  if (*len > kMaxMessageSize) co_return fail(Errc::frame_too_large, "multistream message too large");
  // Zero must be refused here, since text.back() below is undefined on an empty string.
  if (*len == 0) co_return fail(Errc::protocol_violation, "multistream message without trailing newline");
  std::string text(static_cast<size_t>(*len), '\0');
  auto r = co_await read_exact(s, MutableBytesView(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!r) co_return std::unexpected(std::move(r).error().context("reading multistream message"));
  if (text.back() != '\n')
    co_return fail(Errc::protocol_violation, "multistream message without trailing newline");
  text.pop_back();
  co_return text;
}

}  // namespace libp2p::multistream
