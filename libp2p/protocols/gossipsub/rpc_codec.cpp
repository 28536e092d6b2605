/*
 * Converts RPCs between protobuf objects and bytes, and moves them over a stream behind a length
 * prefix. Reading takes one frame and hands its body to decode_rpc; writing expects a body that is
 * already encoded and adds only the prefix.
 */
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

#include "libp2p/core/varint.hpp"

namespace libp2p::gossipsub {

Bytes encode_rpc(const pb::RPC& rpc) {
  // ByteSizeLong also caches the sizes the next call relies on, so it must run first.
  Bytes out(rpc.ByteSizeLong());
  rpc.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Bytes encode_publish(const pb::Message& m) {
  // RPC.publish is field 2, length-delimited: tag 0x12, the length, the message.
  constexpr uint8_t kPublishTag = (2 << 3) | 2;
  const size_t body = m.ByteSizeLong();
  Bytes out;
  out.reserve(1 + varint::kMaxBytes + body);
  out.push_back(kPublishTag);
  // A 300-byte message becomes 0x12, then AC 02, then the body: 303 bytes in all.
  varint::append(out, body);
  const size_t at = out.size();
  out.resize(at + body);
  m.SerializeWithCachedSizesToArray(out.data() + at);
  return out;
}

Result<pb::RPC> decode_rpc(BytesView body, size_t max_size) {
  if (body.size() > max_size)
    return fail(Errc::frame_too_large, "rpc of " + std::to_string(body.size()) + " bytes exceeds " +
                                           std::to_string(max_size));
  pb::RPC rpc;
  // The size check comes first, so an oversized body is never parsed.
  if (!rpc.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(Errc::protocol_violation, "malformed rpc");
  return rpc;
}

awaitable<Result<pb::RPC>> read_rpc(ByteStream& s, size_t max_size) {
  auto body = co_await read_length_prefixed(s, max_size);
  if (!body) co_return std::unexpected(std::move(body).error().context("reading rpc"));
  co_return decode_rpc(*body, max_size);
}

awaitable<Result<void>> write_rpc(ByteStream& s, BytesView body, size_t max_size) {
  if (body.size() > max_size)
    co_return fail(Errc::frame_too_large, "rpc of " + std::to_string(body.size()) + " bytes exceeds " +
                                              std::to_string(max_size));
  co_return co_await write_length_prefixed(s, body);
}

}  // namespace libp2p::gossipsub
