#include "libp2p/protocols/kad/kad_framing.hpp"

#include "libp2p/core/varint.hpp"

namespace libp2p::kad {

namespace {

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

awaitable<Result<void>> write_message(ByteStream& s, const KadMessage& m, size_t max_size) {
  const Bytes body = encode_message(m);
  if (auto ok = check_length(body.size(), max_size); !ok) co_return std::unexpected(std::move(ok).error());
  co_return co_await write_length_prefixed(s, body);
}

Result<DecodedFrame> decode_frame(BytesView in, size_t max_size) {
  LIBP2P_TRY(auto len, varint::decode(in));
  if (auto ok = check_length(len.value, max_size); !ok) return std::unexpected(std::move(ok).error());
  if (in.size() - len.size < len.value) return fail(Errc::eof, "kademlia frame incomplete");
  LIBP2P_TRY(auto m, decode_message(in.subspan(len.size, static_cast<size_t>(len.value))));
  return DecodedFrame{std::move(m), len.size + static_cast<size_t>(len.value)};
}

}  // namespace libp2p::kad
