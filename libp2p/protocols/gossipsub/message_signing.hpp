#pragma once
// Origin stamping and strict validation of gossip messages: every message carries its
// author, an 8-byte sequence number and a signature over "libp2p-pubsub:" followed by
// the encoded message without its signature and key fields.

#include <functional>

#include "libp2p/core/keys.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/gossipsub/message.hpp"
#include "libp2p/protocols/gossipsub/rpc.pb.h"

namespace libp2p::crypto {
class Ed25519Keypair;
}

namespace libp2p::gossipsub {

inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// Who publishes: the identity messages are signed with.
struct MessageAuthor {
  PeerId peer_id;
  PublicKey public_key;
  std::function<Result<Bytes>(BytesView)> sign;

  static MessageAuthor from_ed25519(const crypto::Ed25519Keypair& keypair);
};

// The bytes a signature covers.
Bytes signed_bytes(const pb::Message& m);

// A signed wire message. The key is inlined only when the peer id cannot carry it.
Result<pb::Message> build_signed_message(const MessageAuthor& author, const TopicId& topic,
                                         const Bytes& data, uint64_t sequence_number);

// Strict validation: author, 8-byte sequence number, topic and a valid signature (with the
// key inlined in the peer id or carried beside it, matching the id) are all required.
Result<GossipMessage> validate_message(const pb::Message& m);

}  // namespace libp2p::gossipsub
