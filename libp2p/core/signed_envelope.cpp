/*
 * Builds, serializes, parses and checks signed envelopes. Sealing and opening both rebuild the
 * signed bytes through envelope_signing_buffer, so a signature verifies only when domain, payload
 * type and payload all match what was signed. Decoding checks the form of the message but not the
 * signature; a caller must go through open before relying on the payload.
 */
#include "libp2p/core/signed_envelope.hpp"

#include <algorithm>

#include "libp2p/core/signed_envelope.pb.h"
#include "libp2p/core/varint.hpp"

namespace libp2p {

namespace {

std::string as_std_string(BytesView b) { return std::string(as_string(b)); }
Bytes to_bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes envelope_signing_buffer(std::string_view domain, BytesView payload_type, BytesView payload) {
  Bytes out;
  // Upper bound for three length prefixes and three fields, so the appends below do not
  // reallocate.
  out.reserve(domain.size() + payload_type.size() + payload.size() + 3 * varint::kMaxBytes);
  // The prefixes keep field borders fixed: domain "ab", type 01 and an empty payload give 02 61 62
  // 01 01 00.
  varint::append(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  varint::append(out, payload_type.size());
  out.insert(out.end(), payload_type.begin(), payload_type.end());
  varint::append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

SignedEnvelope SignedEnvelope::seal(PublicKey key, const EnvelopeSigner& sign, std::string_view domain,
                                    Bytes payload_type, Bytes payload) {
  // Must run before the next line, which moves the type and payload away.
  Bytes sig = sign(envelope_signing_buffer(domain, payload_type, payload));
  return SignedEnvelope{std::move(key), std::move(payload_type), std::move(payload), std::move(sig)};
}

Bytes SignedEnvelope::encode() const {
  core::pb::Envelope pb;
  pb.set_public_key(as_std_string(public_key.encode()));
  pb.set_payload_type(as_std_string(payload_type));
  pb.set_payload(as_std_string(payload));
  pb.set_signature(as_std_string(signature));
  std::string out = pb.SerializeAsString();
  return to_bytes_of(out);
}

Result<SignedEnvelope> SignedEnvelope::decode(BytesView bytes) {
  // Checked before parsing, which also keeps the size within int for the cast below.
  if (bytes.size() > kMaxEnvelopeSize)
    return fail(Errc::invalid_input, "signed envelope too large: " + std::to_string(bytes.size()));
  core::pb::Envelope pb;
  if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail(Errc::invalid_input, "malformed signed envelope");
  auto key = PublicKey::decode(as_bytes(pb.public_key()));
  if (!key) return fail(std::move(key).error().context("signed envelope public key"));
  // Type and signature are mandatory, while an empty payload passes.
  if (pb.payload_type().empty()) return fail(Errc::invalid_input, "signed envelope without payload type");
  if (pb.signature().empty()) return fail(Errc::invalid_input, "signed envelope without signature");
  return SignedEnvelope{std::move(*key), to_bytes_of(pb.payload_type()), to_bytes_of(pb.payload()),
                        to_bytes_of(pb.signature())};
}

Result<BytesView> SignedEnvelope::open(std::string_view domain) const {
  if (!verify_signature(public_key, envelope_signing_buffer(domain, payload_type, payload), signature))
    return fail(Errc::invalid_input, "signed envelope: invalid signature");
  // The view points into this envelope, so it must not outlive it.
  return BytesView(payload);
}

Result<BytesView> SignedEnvelope::open(std::string_view domain, BytesView expected_payload_type) const {
  // Compared first: a wrong type is reported without the cost of verifying the signature.
  if (!std::ranges::equal(payload_type, expected_payload_type))
    return fail(Errc::invalid_input, "signed envelope: unexpected payload type " + to_hex(payload_type));
  return open(domain);
}

}  // namespace libp2p
