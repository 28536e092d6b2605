#pragma once
// Peer ids (peer-ids spec): a multihash of the protobuf-encoded public key; keys of at most
// 42 encoded bytes use the identity multihash, larger ones sha2-256. Text form: base58btc
// of the multihash ("12D3KooW..." for Ed25519); CIDv1 text (libp2p-key codec) is parsed too.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/core/keys.hpp"

namespace libp2p {

// Encoded keys up to this size are inlined in the id (identity multihash).
inline constexpr size_t kMaxInlineKeySize = 42;
// Longer texts are refused before decoding; real ids are at most about 60 characters.
inline constexpr size_t kMaxPeerIdTextSize = 128;
// Multicodec of CIDs that name a libp2p public key.
inline constexpr uint64_t kLibp2pKeyCodec = 0x72;

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // Validates the multihash: identity (1 to kMaxInlineKeySize bytes) or sha2-256.
  static Result<PeerId> from_bytes(BytesView multihash);
  // "1..." and "Qm..." are base58btc multihashes; anything else must be a CIDv1 in
  // base32 ("b...") with the libp2p-key codec.
  static Result<PeerId> from_string(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string to_string() const;  // base58btc
  std::string to_cid_string() const;  // CIDv1, libp2p-key, base32 ("bafz...")
  // The public key, when the id inlines it (identity multihash).
  std::optional<PublicKey> extract_public_key() const;
  // True when this id belongs to `key`.
  bool matches(const PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;
  bool operator==(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  size_t operator()(const libp2p::PeerId& p) const noexcept;
};
