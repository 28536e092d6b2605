#include "libp2p/security/noise/handshake_payload.hpp"

#include <gtest/gtest.h>

#include "libp2p/security/noise/handshake_payload.pb.h"

namespace libp2p::noise {
namespace {

// A payload whose signature was verified once is remembered; what differs from it in any
// byte of key, signature or static key is checked again and refused when it is wrong.
TEST(HandshakePayload, RememberedVerdictsNeverCoverAnAlteredPayload) {
  const auto identity = crypto::Ed25519Keypair::generate();
  const auto other = crypto::Ed25519Keypair::generate();
  const Key static_key = X25519Keypair::generate().public_key;
  const Key other_static = X25519Keypair::generate().public_key;
  const Bytes good = make_handshake_payload(identity, static_key);

  auto altered = [&](auto change) {
    pb::NoiseHandshakePayload p;
    p.ParseFromArray(good.data(), static_cast<int>(good.size()));
    change(p);
    Bytes out(p.ByteSizeLong());
    p.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
  };
  const Bytes flipped_sig = altered([](auto& p) { (*p.mutable_identity_sig())[5] ^= 1; });
  const Bytes other_key = altered([&](auto& p) {
    const Bytes k = other.public_key().encode();
    p.set_identity_key(k.data(), k.size());
  });

  // Twice each: the first verifies, the second may be answered from memory.
  for (int round = 0; round < 2; ++round) {
    auto r = verify_handshake_payload(good, static_key);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->peer, PeerId::from_public_key(identity.public_key()));
  }
  struct Case {
    const char* name;
    const Bytes& payload;
    const Key& static_key;
  };
  const Case cases[] = {
      {"signature altered", flipped_sig, static_key},
      {"another identity key", other_key, static_key},
      {"another static key", good, other_static},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      auto r = verify_handshake_payload(c.payload, c.static_key);
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(Errc::protocol_violation)) << c.name << ": " << r.error().full();
    }
  }
}

}  // namespace
}  // namespace libp2p::noise
