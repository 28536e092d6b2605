/*
 * Serializes a peer's address list and wraps it in a signed envelope, or unwraps and checks one.
 * Sealing and opening both take the signature domain and payload type from one mapping, so the two
 * sides agree for each form. Opening runs from the envelope to the signature to the record, and
 * last ties the record's peer id to the signing key.
 */
#include "libp2p/core/peer_record.hpp"

#include <algorithm>

#include "libp2p/core/signed_envelope.pb.h"

namespace libp2p {

namespace {

// open() recognizes just the forms listed here, so a new form needs an entry as well as a case in
// envelope_type().
constexpr PeerRecordForm kAllForms[] = {PeerRecordForm::multicodec_bytes, PeerRecordForm::multicodec_varint,
                                        PeerRecordForm::routing_state};

}  // namespace

// The returned views point at constants with static lifetime, so they can be kept.
PeerRecordEnvelopeType envelope_type(PeerRecordForm form) noexcept {
  switch (form) {
    case PeerRecordForm::multicodec_bytes: return {kPeerRecordDomain, kPeerRecordPayloadType};
    case PeerRecordForm::multicodec_varint: return {kPeerRecordDomain, kPeerRecordVarintPayloadType};
    case PeerRecordForm::routing_state: return {kRoutingStateDomain, as_bytes(kRoutingStatePayloadType)};
  }
  return {kPeerRecordDomain, kPeerRecordPayloadType};
}

std::string_view peer_record_form_name(PeerRecordForm form) noexcept {
  switch (form) {
    case PeerRecordForm::multicodec_bytes: return "multicodec-bytes";
    case PeerRecordForm::multicodec_varint: return "multicodec-varint";
    case PeerRecordForm::routing_state: return "routing-state";
  }
  return "unknown";
}

Bytes PeerRecord::encode() const {
  core::pb::PeerRecord pb;
  const Bytes& id = peer_id.bytes();
  pb.set_peer_id(std::string(id.begin(), id.end()));
  pb.set_seq(seq);
  for (const auto& a : addresses) {
    Bytes b = a.to_bytes();
    pb.add_addresses()->set_multiaddr(std::string(b.begin(), b.end()));
  }
  std::string out = pb.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<PeerRecord> PeerRecord::decode(BytesView bytes) {
  // Checked before the protobuf parser sees the input.
  if (bytes.size() > kMaxEnvelopeSize)
    return fail(Errc::invalid_input, "peer record too large: " + std::to_string(bytes.size()));
  core::pb::PeerRecord pb;
  if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail(Errc::invalid_input, "malformed peer record");
  auto id = PeerId::from_bytes(as_bytes(pb.peer_id()));
  if (!id) return fail(std::move(id).error().context("peer record peer id"));
  // Counted before the reserve and the address decoding below, so an overlong list costs neither.
  if (static_cast<size_t>(pb.addresses_size()) > kMaxPeerRecordAddresses)
    return fail(Errc::invalid_input, "peer record has too many addresses: " + std::to_string(pb.addresses_size()));
  PeerRecord rec{std::move(*id), pb.seq(), {}};
  rec.addresses.reserve(static_cast<size_t>(pb.addresses_size()));
  for (const auto& info : pb.addresses()) {
    auto addr = Multiaddr::from_bytes(as_bytes(info.multiaddr()));
    // One bad address refuses the whole record instead of being skipped.
    if (!addr) return fail(std::move(addr).error().context("peer record address"));
    rec.addresses.push_back(std::move(*addr));
  }
  return rec;
}

Bytes PeerRecord::seal(const PublicKey& key, const EnvelopeSigner& sign, uint64_t seq,
                       std::vector<Multiaddr> addresses, PeerRecordForm form) {
  // The peer id is derived from the key rather than passed in, so the record satisfies the
  // ownership check in open().
  PeerRecord rec{PeerId::from_public_key(key), seq, std::move(addresses)};
  const auto type = envelope_type(form);
  return SignedEnvelope::seal(key, sign, type.domain, Bytes(type.payload_type.begin(), type.payload_type.end()),
                              rec.encode())
      .encode();
}

// The order matters: the payload type must be known to pick the domain, and the record is decoded
// from the payload that env.open() returns for that domain.
Result<PeerRecord> PeerRecord::open(BytesView envelope) {
  LIBP2P_TRY(auto env, SignedEnvelope::decode(envelope));
  // The payload type picks the domain; a signature is only ever checked under that one.
  const auto form = std::ranges::find_if(kAllForms, [&](PeerRecordForm f) {
    return std::ranges::equal(env.payload_type, envelope_type(f).payload_type);
  });
  if (form == std::end(kAllForms))
    return fail(Errc::invalid_input, "peer record: unknown payload type " + to_hex(env.payload_type));
  LIBP2P_TRY(auto payload, env.open(envelope_type(*form).domain));
  LIBP2P_TRY(auto rec, decode(payload));
  // A valid signature shows just that the holder of the enclosed key signed. Without this test a
  // peer could sign a record that carries another peer's id.
  if (!rec.peer_id.matches(env.public_key))
    return fail(Errc::peer_id_mismatch, "peer record: peer id does not match the signing key");
  return rec;
}

}  // namespace libp2p
