/*
 * Reads and writes self-describing digests: a function code, a length, then the digest bytes. The
 * two constructors, one storing data as it is and one hashing it, both go through the same
 * encoder.
 */
#include "libp2p/core/multihash.hpp"

#include <openssl/sha.h>

#include "libp2p/core/varint.hpp"

namespace libp2p::multihash {

// The returned digest points into the input, so the caller must keep those bytes alive.
Result<View> parse(BytesView bytes) {
  auto code = varint::decode(bytes);
  if (!code) return fail(Errc::invalid_input, "invalid multihash code");
  bytes = bytes.subspan(code->size);
  auto len = varint::decode(bytes);
  if (!len) return fail(Errc::invalid_input, "invalid multihash length");
  bytes = bytes.subspan(len->size);
  // Equality refuses both a truncated digest and trailing bytes.
  if (len->value != bytes.size()) return fail(Errc::invalid_input, "multihash length does not match its digest");
  switch (code->value) {
    case kIdentity: break;
    case kSha2_256:
      if (bytes.size() != kSha2_256Size) return fail(Errc::invalid_input, "sha2-256 digest must be 32 bytes");
      break;
    default: return fail(Errc::unsupported, "unsupported multihash code");
  }
  return View{code->value, bytes};
}

Bytes encode(uint64_t code, BytesView digest) {
  Bytes out;
  // Upper bound for two varints plus the digest, so appending does not reallocate.
  out.reserve(2 * varint::kMaxBytes + digest.size());
  varint::append(out, code);
  varint::append(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Bytes identity(BytesView data) { return encode(kIdentity, data); }

Bytes sha2_256(BytesView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // Yields 34 bytes: 12, 20, then the digest.
  return encode(kSha2_256, BytesView(digest, sizeof digest));
}

}  // namespace libp2p::multihash
