#pragma once
// Signed envelopes: a typed payload with the public key that signed it, so anyone can
// check who made it without asking. The signature covers a domain string, the payload
// type and the payload, each prefixed by its varint length, so a signature made for one
// purpose cannot be replayed for another.

#include <functional>
#include <string_view>

#include "libp2p/core/keys.hpp"

namespace libp2p {

// Envelopes are small (a key, a few addresses); anything larger is refused unread.
inline constexpr size_t kMaxEnvelopeSize = 64 * 1024;

// Signs the bytes it is given with the private half of the envelope's public key.
using EnvelopeSigner = std::function<Bytes(BytesView)>;

struct SignedEnvelope {
  PublicKey public_key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;

  static SignedEnvelope seal(PublicKey key, const EnvelopeSigner& sign, std::string_view domain,
                             Bytes payload_type, Bytes payload);

  Bytes encode() const;
  // Parses without checking the signature (Errc::invalid_input for malformed bytes).
  static Result<SignedEnvelope> decode(BytesView bytes);

  // Checks the signature for `domain`; the payload on success, Errc::invalid_input else.
  Result<BytesView> open(std::string_view domain) const;
  // The payload type must match as well.
  Result<BytesView> open(std::string_view domain, BytesView expected_payload_type) const;
};

// The bytes the signature covers.
Bytes envelope_signing_buffer(std::string_view domain, BytesView payload_type, BytesView payload);

}  // namespace libp2p
