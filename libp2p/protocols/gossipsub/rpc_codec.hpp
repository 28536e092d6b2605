#pragma once
// Gossipsub RPC framing: each RPC is a varint length followed by the protobuf bytes.
// The same size bound applies to what we send and what we read.

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/gossipsub/rpc.pb.h"

namespace libp2p::gossipsub {

Bytes encode_rpc(const pb::RPC& rpc);
// The encoding of an RPC that carries only `m`, without copying `m` into one first.
Bytes encode_publish(const pb::Message& m);

// Parses one RPC body (no length prefix). Errc::frame_too_large above `max_size`,
// Errc::protocol_violation for bytes that are not an RPC.
Result<pb::RPC> decode_rpc(BytesView body, size_t max_size);

// Reads one framed RPC; the announced length is checked before any allocation.
awaitable<Result<pb::RPC>> read_rpc(ByteStream& s, size_t max_size);

// Writes one already encoded RPC with its prefix; refuses bodies above `max_size`.
awaitable<Result<void>> write_rpc(ByteStream& s, BytesView body, size_t max_size);

}  // namespace libp2p::gossipsub
