#pragma once
// The identify protobuf: encoding our own message and checked decoding of a peer's.

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"

namespace libp2p::identify {

Bytes encode_identify(const IdentifyInfo& info);

// Parses one message body (without its length prefix). Bodies over `max_size` and
// malformed protobuf or public keys are refused; listen addresses that do not parse are
// skipped and an unparsable observed address is dropped, as other stacks do.
Result<IdentifyMessage> decode_identify(BytesView body, size_t max_size);

// An answer to our request must carry the key of the peer we are connected to.
Result<IdentifyInfo> to_identify_info(IdentifyMessage message, const PeerId& remote);

// A push may omit the key; if it carries one, it must be the remote's.
Result<void> check_identify_push(const IdentifyMessage& message, const PeerId& remote);

}  // namespace libp2p::identify
