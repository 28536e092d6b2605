/*
 * Ties the static key used in a Noise handshake to an identity key by signing the first with the
 * second. One side builds the payload; the other parses it, checks the signature against the
 * static key it received in the handshake and derives the peer id. Both go through signed_message,
 * so they sign and check the same bytes.
 */
#include "libp2p/security/noise/handshake_payload.hpp"

#include <cstring>

#include "libp2p/security/noise/handshake_payload.pb.h"
#include "libp2p/security/noise/verified_signatures.hpp"

namespace libp2p::noise {

namespace {

Bytes signed_message(const Key& static_public) {
  Bytes msg(kStaticKeySignaturePrefix.size() + static_public.size());
  std::memcpy(msg.data(), kStaticKeySignaturePrefix.data(), kStaticKeySignaturePrefix.size());
  std::memcpy(msg.data() + kStaticKeySignaturePrefix.size(), static_public.data(), static_public.size());
  return msg;
}

}  // namespace

Bytes make_handshake_payload(const crypto::Ed25519Keypair& identity, const Key& static_public) {
  const Bytes key = identity.public_key().encode();
  const auto sig = identity.sign(signed_message(static_public));
  pb::NoiseHandshakePayload payload;
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(sig.data(), sig.size());
  Bytes out(payload.ByteSizeLong());
  payload.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<RemoteIdentity> verify_handshake_payload(BytesView payload, const Key& remote_static) {
  pb::NoiseHandshakePayload msg;
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return fail(Errc::protocol_violation, "malformed noise handshake payload");
  if (!msg.has_identity_key() || !msg.has_identity_sig())
    return fail(Errc::protocol_violation, "noise handshake payload lacks the identity key or signature");
  auto key = PublicKey::decode(as_bytes(msg.identity_key()));
  if (!key) return fail(std::move(key).error().context("bad identity key in noise handshake payload"));
  const BytesView key_bytes = as_bytes(msg.identity_key()), sig = as_bytes(msg.identity_sig());
  auto& verified = VerifiedSignatures::shared();
  // A combination that has already passed skips the public-key operation. The static key is part
  // of the lookup because a signature proves nothing about any other static key.
  if (!verified.contains(key_bytes, sig, remote_static)) {
    if (!verify_signature(*key, signed_message(remote_static), sig))
      return fail(Errc::protocol_violation, "invalid noise static key signature");
    // Reached only after the signature verified, so a failed one is not remembered.
    verified.add(key_bytes, sig, remote_static);
  }
  // Derived before the next line moves the key out.
  PeerId peer = PeerId::from_public_key(*key);
  return RemoteIdentity{std::move(*key), std::move(peer)};
}

}  // namespace libp2p::noise
