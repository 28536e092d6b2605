/*
 * Derives peer ids from public keys and converts them to and from text. An id holds one multihash,
 * either of the encoded key itself or of its SHA-256, and both text forms are unwrapped to those
 * bytes and pass through the same validation. Equality, ordering and hashing therefore work on the
 * bytes, whichever text they came from.
 */
#include "libp2p/core/peer_id.hpp"

#include "libp2p/core/base58.hpp"
#include "libp2p/core/multibase.hpp"
#include "libp2p/core/multihash.hpp"
#include "libp2p/core/varint.hpp"

namespace libp2p {
namespace {
constexpr uint64_t kCidV1 = 1;

Error invalid_peer_id(std::string why) {
  return Error(Errc::invalid_input, "invalid peer id: " + std::move(why));
}
}  // namespace

// An Ed25519 key encodes to 36 bytes and is inlined; an RSA key exceeds the limit and is hashed.
PeerId PeerId::from_public_key(const PublicKey& key) {
  const Bytes encoded = key.encode();
  if (encoded.size() <= kMaxInlineKeySize) return PeerId(multihash::identity(encoded));
  return PeerId(multihash::sha2_256(encoded));
}

Result<PeerId> PeerId::from_bytes(BytesView bytes) {
  auto mh = multihash::parse(bytes);
  if (!mh) return fail(invalid_peer_id(mh.error().message()));
  // The multihash parser accepts identity digests of any length. from_public_key() would hash a
  // larger key, so an oversized inline id could never match its key.
  if (mh->code == multihash::kIdentity && (mh->digest.empty() || mh->digest.size() > kMaxInlineKeySize))
    return fail(invalid_peer_id("inline key of bad size"));
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::from_string(std::string_view text) {
  if (text.empty()) return fail(invalid_peer_id("empty text"));
  if (text.size() > kMaxPeerIdTextSize) return fail(invalid_peer_id("text too long"));
  // In base58 a leading '1' is a zero byte, the identity code; "Qm" begins a SHA-256 multihash (12
  // 20).
  if (text.front() == '1' || text.starts_with("Qm")) {
    auto bytes = base58::decode(text);
    if (!bytes) return fail(invalid_peer_id(bytes.error().message()));
    return from_bytes(*bytes);
  }
  if (text.front() != 'b') return fail(invalid_peer_id("neither base58btc nor a base32 CID"));
  auto cid = multibase::base32_decode(text.substr(1));
  if (!cid) return fail(invalid_peer_id(cid.error().message()));
  BytesView rest = *cid;
  auto version = varint::decode(rest);
  if (!version || version->value != kCidV1) return fail(invalid_peer_id("not a CIDv1"));
  rest = rest.subspan(version->size);
  auto codec = varint::decode(rest);
  if (!codec || codec->value != kLibp2pKeyCodec) return fail(invalid_peer_id("CID codec is not libp2p-key"));
  // What is left must be exactly one multihash; from_bytes() refuses extra bytes.
  return from_bytes(rest.subspan(codec->size));
}

std::string PeerId::to_string() const { return base58::encode(bytes_); }

std::string PeerId::to_cid_string() const {
  Bytes cid;
  varint::append(cid, kCidV1);
  varint::append(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return multibase::encode(multibase::Base::base32, cid);
}

// A hashed id cannot give its key back, so it yields nothing, as does an inline digest that does
// not decode as a key.
std::optional<PublicKey> PeerId::extract_public_key() const {
  auto mh = multihash::parse(bytes_);
  if (!mh || mh->code != multihash::kIdentity) return std::nullopt;
  auto key = PublicKey::decode(mh->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Derives the id again from the key, which works for inlined and hashed ids alike.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace libp2p

// Hashes the same bytes that equality compares, so equal ids share a bucket.
size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId& p) const noexcept {
  return std::hash<std::string_view>{}(libp2p::as_string(p.bytes()));
}
