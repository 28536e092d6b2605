/*
 * Turns a topic and payload into a signed message and checks messages that arrive. Signing and
 * verifying both take their input from signed_bytes, so they cover the same bytes. Building fills
 * the covered fields first, signs, then adds signature and key; validation checks the fields, ties
 * a key to the author id and verifies the signature last.
 */
#include "libp2p/protocols/gossipsub/message_signing.hpp"

#include "libp2p/crypto/ed25519.hpp"

namespace libp2p::gossipsub {

namespace {

// Big-endian, filled from the last byte: 258 ends in 01 02 after six zero bytes.
Bytes seqno_bytes(uint64_t n) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
  return out;
}

uint64_t seqno_value(std::string_view b) {
  uint64_t n = 0;
  // Reading as unsigned char keeps bytes above 0x7f from sign-extending; 01 02 gives 1 * 256 + 2 =
  // 258.
  for (unsigned char c : b) n = (n << 8) | c;
  return n;
}

}  // namespace

MessageAuthor MessageAuthor::from_ed25519(const crypto::Ed25519Keypair& keypair) {
  auto pub = keypair.public_key();
  // The lambda captures its own copy of the keypair, so the author can outlive the caller's.
  return MessageAuthor{
      PeerId::from_public_key(pub), pub, [keypair](BytesView msg) -> Result<Bytes> {
        auto sig = keypair.sign(msg);
        return Bytes(sig.begin(), sig.end());
      }};
}

Bytes signed_bytes(const pb::Message& m) {
  // Signature and key are cleared on a copy because the verifier still needs them in m.
  pb::Message unsigned_copy = m;
  unsigned_copy.clear_signature();
  unsigned_copy.clear_key();
  Bytes out(kSignaturePrefix.begin(), kSignaturePrefix.end());
  std::string body = unsigned_copy.SerializeAsString();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<pb::Message> build_signed_message(const MessageAuthor& author, const TopicId& topic,
                                         const Bytes& data, uint64_t sequence_number) {
  pb::Message m;
  const Bytes& from = author.peer_id.bytes();
  m.set_from(from.data(), from.size());
  m.set_data(data.data(), data.size());
  Bytes seq = seqno_bytes(sequence_number);
  m.set_seqno(seq.data(), seq.size());
  m.set_topic(topic);
  if (!author.sign) return fail(Errc::invalid_input, "no signing key");
  auto sig = author.sign(signed_bytes(m));
  if (!sig) return std::unexpected(std::move(sig).error());
  m.set_signature(sig->data(), sig->size());
  if (!author.peer_id.extract_public_key()) {
    Bytes key = author.public_key.encode();
    m.set_key(key.data(), key.size());
  }
  return m;
}

Result<GossipMessage> validate_message(const pb::Message& m) {
  if (!m.has_topic()) return fail(Errc::protocol_violation, "message without topic");
  if (!m.has_from()) return fail(Errc::protocol_violation, "message without author");
  auto source = PeerId::from_bytes(as_bytes(m.from()));
  if (!source) return fail(Errc::protocol_violation, "invalid author peer id");
  // The size must be checked before seqno_value, which would silently shift out the leading bytes
  // of a longer value.
  if (!m.has_seqno() || m.seqno().size() != 8)
    return fail(Errc::protocol_violation, "invalid sequence number");
  if (!m.has_signature()) return fail(Errc::protocol_violation, "message without signature");

  PublicKey key;
  if (m.has_key()) {
    auto decoded = PublicKey::decode(as_bytes(m.key()));
    if (!decoded) return fail(Errc::protocol_violation, "invalid signing key");
    // A carried key proves authorship only if the claimed peer id derives from it; otherwise any
    // key pair could sign for any author.
    if (!source->matches(*decoded)) return fail(Errc::protocol_violation, "signing key does not match author");
    key = std::move(*decoded);
  } else {
    auto inlined = source->extract_public_key();
    if (!inlined) return fail(Errc::protocol_violation, "no signing key for author");
    key = std::move(*inlined);
  }
  if (!verify_signature(key, signed_bytes(m), as_bytes(m.signature())))
    return fail(Errc::protocol_violation, "invalid signature");

  return GossipMessage{std::move(*source), to_bytes(m.data()), seqno_value(m.seqno()), m.topic()};
}

}  // namespace libp2p::gossipsub
