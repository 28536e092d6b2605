#pragma once
// Peer records: a peer's own, signed list of its addresses. Carried in a signed envelope
// under the "libp2p-peer-record" domain; the record's peer id must belong to the key that
// signed it, so nobody can publish addresses in another peer's name.

#include <cstdint>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/signed_envelope.hpp"

namespace libp2p {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
// Multicodec 0x0301 as a varint.
inline constexpr uint8_t kPeerRecordPayloadType[] = {0x81, 0x06};
// Bounds the work a hostile record can cause.
inline constexpr size_t kMaxPeerRecordAddresses = 128;

struct PeerRecord {
  PeerId peer_id;
  uint64_t seq = 0;  // larger is newer
  std::vector<Multiaddr> addresses;

  Bytes encode() const;
  static Result<PeerRecord> decode(BytesView bytes);

  // The record for `key`'s peer, sealed in an envelope (its encoded form).
  static Bytes seal(const PublicKey& key, const EnvelopeSigner& sign, uint64_t seq,
                    std::vector<Multiaddr> addresses);
  // Parses an encoded envelope and its record; refuses a bad signature, a foreign payload
  // type and a record whose peer id does not belong to the signing key.
  static Result<PeerRecord> open(BytesView envelope);
};

}  // namespace libp2p
