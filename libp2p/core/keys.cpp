/*
 * Writes and reads keys as a two-field protobuf message. Public and private keys share one encoder
 * and one strict parser, and differ only in the size checks made after parsing. Errors from the
 * parser pass through to the caller unchanged.
 */
#include "libp2p/core/keys.hpp"

#include <optional>

#include "libp2p/core/varint.hpp"

namespace libp2p {
namespace {

// Protobuf tags: field 1 as varint, field 2 as length-delimited.
constexpr uint8_t kTypeTag = 0x08;
constexpr uint8_t kDataTag = 0x12;

// An Ed25519 public key becomes 08 01 12 20 and then its 32 bytes, 36 in all. The reserve covers
// two tags, two varints of the longest size and the data.
Bytes encode_key(KeyType type, BytesView data) {
  Bytes out;
  out.reserve(2 + 2 * varint::kMaxBytes + data.size());
  out.push_back(kTypeTag);
  varint::append(out, static_cast<uint64_t>(type));
  out.push_back(kDataTag);
  varint::append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct DecodedKey {
  KeyType type;
  Bytes data;
};

// Eats the input from the front until nothing is left, so trailing bytes are read as another field
// and refused. The two fields may come in either order, though encode_key writes the type first.
Result<DecodedKey> decode_key(BytesView in) {
  std::optional<uint64_t> type;
  // A view into the caller's buffer; the bytes are copied only once all checks have passed.
  std::optional<BytesView> data;
  while (!in.empty()) {
    // Both known tags are single bytes; anything else is an unknown field or garbage.
    const uint8_t tag = in.front();
    in = in.subspan(1);
    if (tag == kTypeTag) {
      if (type) return fail(Errc::invalid_input, "repeated key type field");
      auto v = varint::decode(in);
      if (!v) return fail(Errc::invalid_input, "invalid key type field");
      type = v->value;
      in = in.subspan(v->size);
    } else if (tag == kDataTag) {
      if (data) return fail(Errc::invalid_input, "repeated key data field");
      auto len = varint::decode(in);
      if (!len) return fail(Errc::invalid_input, "invalid key data length");
      in = in.subspan(len->size);
      // Checked before the cast to size_t below, so a huge 64-bit length cannot be cut down to a
      // small one.
      if (len->value > kMaxKeyDataSize) return fail(Errc::invalid_input, "key data too large");
      // Keeps first() and subspan() within range: a length of 32 with 31 bytes left stops here.
      if (len->value > in.size()) return fail(Errc::invalid_input, "key data truncated");
      data = in.first(static_cast<size_t>(len->value));
      in = in.subspan(static_cast<size_t>(len->value));
    } else {
      return fail(Errc::invalid_input, "unexpected field in key");
    }
  }
  if (!type) return fail(Errc::invalid_input, "key type missing");
  if (!data) return fail(Errc::invalid_input, "key data missing");
  // The enumerators run from 0 to 3 without gaps, so one upper bound is enough; 4 is refused.
  // Comparing as 64 bits comes before the narrowing cast to KeyType.
  if (*type > static_cast<uint64_t>(KeyType::ECDSA)) return fail(Errc::unsupported, "unknown key type");
  return DecodedKey{static_cast<KeyType>(*type), Bytes(data->begin(), data->end())};
}

}  // namespace

std::string_view key_type_name(KeyType t) noexcept {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

Bytes PublicKey::encode() const { return encode_key(type, data); }

Result<PublicKey> PublicKey::decode(BytesView protobuf) {
  LIBP2P_TRY(auto k, decode_key(protobuf));
  if (k.type == KeyType::Ed25519 && k.data.size() != kEd25519PublicSize)
    return fail(Errc::invalid_input, "Ed25519 public key must be 32 bytes");
  if (k.type == KeyType::Secp256k1 && k.data.size() != kSecp256k1PublicSize)
    return fail(Errc::invalid_input, "Secp256k1 public key must be 33 bytes");
  // The only size check here for RSA and ECDSA, whose DER data varies in length and is not parsed
  // at this point.
  if (k.data.empty()) return fail(Errc::invalid_input, "empty public key");
  return PublicKey{k.type, std::move(k.data)};
}

Bytes PrivateKey::encode() const { return encode_key(type, data); }

Result<PrivateKey> PrivateKey::decode(BytesView protobuf) {
  LIBP2P_TRY(auto k, decode_key(protobuf));
  // These 64 bytes are the seed and the public key together, so a bare 32-byte seed is refused.
  if (k.type == KeyType::Ed25519 && k.data.size() != kEd25519PrivateSize)
    return fail(Errc::invalid_input, "Ed25519 private key must be 64 bytes");
  if (k.type == KeyType::Secp256k1 && k.data.size() != kSecp256k1PrivateSize)
    return fail(Errc::invalid_input, "Secp256k1 private key must be 32 bytes");
  if (k.data.empty()) return fail(Errc::invalid_input, "empty private key");
  return PrivateKey{k.type, std::move(k.data)};
}

}  // namespace libp2p
