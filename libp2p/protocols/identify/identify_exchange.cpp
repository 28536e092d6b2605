/*
 * Carries one identify message per stream: the sender encodes, writes and half-closes, while the
 * receiver reads a length, then that many bytes, and hands them to the decoder.
 */
#include "libp2p/protocols/identify/identify_exchange.hpp"

#include "libp2p/protocols/identify/identify_codec.hpp"

namespace libp2p::identify {

awaitable<Result<void>> send_identify(ByteStream& s, const IdentifyInfo& info) {
  auto body = encode_identify(info);
  if (auto w = co_await write_length_prefixed(s, body); !w)
    co_return fail(std::move(w).error().context("sending identify message"));
  if (auto c = co_await s.close_write(); !c)
    co_return fail(std::move(c).error().context("sending identify message"));
  co_return Result<void>{};
}

awaitable<Result<IdentifyMessage>> receive_identify(ByteStream& s, size_t max_size) {
  auto len = co_await read_uvarint(s);
  if (!len) co_return fail(std::move(len).error().context("reading identify message"));
  // Compared before the cast: a length that passes fits size_t, so the body gets exactly the size
  // the peer announced.
  if (*len > max_size)
    co_return fail(Errc::frame_too_large, "identify message too large (" + std::to_string(*len) +
                                              " bytes, limit " + std::to_string(max_size) + ")");
  Bytes body(static_cast<size_t>(*len));
  // The length alone marks the end of the message; the peer's half-close is not awaited.
  if (auto r = co_await read_exact(s, body); !r)
    co_return fail(std::move(r).error().context("reading identify message"));
  co_return decode_identify(body, max_size);
}

}  // namespace libp2p::identify
