#pragma once
// What a peer says about itself in an identify message.

#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/keys.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::identify {

// A complete answer to an identify request; the key is known to belong to the peer.
struct IdentifyInfo {
  PublicKey public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;  // our address as the peer sees it
  // A signed peer record envelope, kept as received; nothing here verifies it.
  std::optional<Bytes> signed_peer_record;

  bool operator==(const IdentifyInfo&) const = default;
};

// One message as it came off the wire. A pushed message may leave any field out; an
// absent repeated field is an empty list, which a push treats as "unchanged".
struct IdentifyMessage {
  std::optional<PublicKey> public_key;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
  std::optional<Bytes> signed_peer_record;
  size_t skipped_addrs = 0;  // listen addresses that did not parse

  // Overwrites the fields of `info` that this message carries.
  void apply_to(IdentifyInfo& info) const;
};

}  // namespace libp2p::identify
