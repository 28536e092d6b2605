#pragma once
// Kademlia RPC messages in our own types, and their protobuf encoding. Decoding checks what
// a peer sends: malformed protobuf and unknown message types are refused; peers whose id is
// not a valid multihash and addresses that do not parse are skipped, as other stacks do.

#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::kad {

enum class MessageType { put_value = 0, get_value = 1, add_provider = 2, get_providers = 3, find_node = 4, ping = 5 };
enum class ConnectionType { not_connected = 0, connected = 1, can_connect = 2, cannot_connect = 3 };

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::not_connected;
};

struct KadRecord {
  Bytes key;
  Bytes value;
  std::string time_received;  // opaque; set by receivers in other stacks
};

struct KadMessage {
  MessageType type = MessageType::ping;
  Bytes key;
  std::optional<KadRecord> record;
  std::vector<KadPeer> closer_peers;
  std::vector<KadPeer> provider_peers;
};

Bytes encode_message(const KadMessage& message);
Result<KadMessage> decode_message(BytesView body);

// The length of encode_message(message), without encoding it.
size_t encoded_size(const KadMessage& message);
// Leaves addresses out of the message's peers, the largest first and from the peer that
// takes the most room, until the encoding is at most `max_size` bytes; a peer whose last
// address had to go is left out. False when even the message without peers is larger.
bool fit_message(KadMessage& message, size_t max_size);

}  // namespace libp2p::kad
