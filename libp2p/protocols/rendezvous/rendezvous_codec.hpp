#pragma once
// Rendezvous messages on a stream: one protobuf Message per direction, prefixed by its
// length as an unsigned varint.

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/rendezvous/rendezvous.pb.h"

namespace libp2p::rendezvous {

enum class MessageType : uint32_t {
  Register = 0,
  RegisterResponse = 1,
  Unregister = 2,
  Discover = 3,
  DiscoverResponse = 4,
};

// The type of a message that decode_message accepted.
inline MessageType message_type(const pb::Message& m) { return static_cast<MessageType>(m.type()); }

// Parses and checks one message: a known type (absent counts as REGISTER) with its body,
// namespaces within kMaxNamespaceLength and only defined statuses. Errc::protocol_violation
// for anything else.
Result<pb::Message> decode_message(BytesView bytes);
Bytes encode_message(const pb::Message& m);

// Frames above `max_size` are refused before any allocation.
awaitable<Result<pb::Message>> read_message(ByteStream& s, size_t max_size);
awaitable<Result<void>> write_message(ByteStream& s, const pb::Message& m);

}  // namespace libp2p::rendezvous
