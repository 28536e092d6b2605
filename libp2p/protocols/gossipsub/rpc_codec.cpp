#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

namespace libp2p::gossipsub {

Bytes encode_rpc(const pb::RPC& rpc) {
  Bytes out(rpc.ByteSizeLong());
  rpc.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<pb::RPC> decode_rpc(BytesView body, size_t max_size) {
  if (body.size() > max_size)
    return fail(Errc::frame_too_large, "rpc of " + std::to_string(body.size()) + " bytes exceeds " +
                                           std::to_string(max_size));
  pb::RPC rpc;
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
