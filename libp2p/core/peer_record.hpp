#pragma once
// Peer records: a peer's own, signed list of its addresses, carried in a signed envelope.
// The record's peer id must belong to the key that signed it, so nobody can publish
// addresses in another peer's name.

#include <cstdint>
#include <span>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/signed_envelope.hpp"

namespace libp2p {

// The stacks agree on the record but not on the envelope around it: each form has its own
// payload type and signature domain, and a reader that knows only one drops the others.
enum class PeerRecordForm {
  // Multicodec 0x0301 as its two raw bytes, domain "libp2p-peer-record": js-libp2p and
  // go-libp2p.
  multicodec_bytes,
  // The same multicodec written as a varint (81 06), same domain: what this stack used to
  // write, still read so that older peers' registrations are kept.
  multicodec_varint,
  // rust-libp2p: payload type "/libp2p/routing-state-record", domain "libp2p-routing-state".
  routing_state,
};

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint8_t kPeerRecordPayloadType[] = {0x03, 0x01};
inline constexpr uint8_t kPeerRecordVarintPayloadType[] = {0x81, 0x06};
inline constexpr std::string_view kRoutingStateDomain = "libp2p-routing-state";
inline constexpr std::string_view kRoutingStatePayloadType = "/libp2p/routing-state-record";

struct PeerRecordEnvelopeType {
  std::string_view domain;
  BytesView payload_type;
};
PeerRecordEnvelopeType envelope_type(PeerRecordForm form) noexcept;
std::string_view peer_record_form_name(PeerRecordForm form) noexcept;

// Bounds the work a hostile record can cause.
inline constexpr size_t kMaxPeerRecordAddresses = 128;

struct PeerRecord {
  PeerId peer_id;
  uint64_t seq = 0;  // larger is newer
  std::vector<Multiaddr> addresses;

  Bytes encode() const;
  static Result<PeerRecord> decode(BytesView bytes);

  // The record for `key`'s peer, sealed in an envelope of `form` (its encoded form).
  static Bytes seal(const PublicKey& key, const EnvelopeSigner& sign, uint64_t seq,
                    std::vector<Multiaddr> addresses, PeerRecordForm form = PeerRecordForm::multicodec_bytes);
  // Parses an encoded envelope of any form and its record, checking the signature under
  // the domain of the form its payload type names; refuses a bad signature, an unknown
  // payload type and a record whose peer id does not belong to the signing key.
  static Result<PeerRecord> open(BytesView envelope);
};

}  // namespace libp2p
