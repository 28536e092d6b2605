// The XX state machine on its own: published vectors, then the ways a handshake must fail.

#include "libp2p/security/noise/handshake_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libp2p::noise {
namespace {

// Turns each pair of hex digits into one byte, so "4a6f" gives 0x4a, 0x6f. A single digit left at
// the end is dropped, and std::stoi throws on a pair such as "zz".
Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(BytesView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Dereferences the result unchecked, so the hex has to be a private key that from_private_key
// accepts.
X25519Keypair keypair(std::string_view private_hex) { return *X25519Keypair::from_private_key(unhex(private_hex)); }

// Cacophony's Noise_XX_25519_ChaChaPoly_SHA256 vector: three handshake messages, then three
// transport messages; the senders keep alternating (responder, initiator, responder).
struct VectorMessage {
  const char* payload;
  // Hex of the whole message as sent. For a handshake message that includes the keys: the first is
  // a 32-byte ephemeral key followed by the payload in clear.
  const char* ciphertext;
};
constexpr const char* kPrologue = "4a6f686e2047616c74";
constexpr const char* kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
const VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
     "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
     "9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82"
     "a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

TEST(HandshakeState, MatchesPublishedVector) {
  const Bytes prologue = unhex(kPrologue);
  // The ephemeral keys are passed in here because random ones, as the other tests use, could not
  // reproduce the published bytes.
  HandshakeState init(Role::initiator, keypair(kInitStatic), prologue, keypair(kInitEphemeral));
  HandshakeState resp(Role::responder, keypair(kRespStatic), prologue, keypair(kRespEphemeral));

  for (int i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? init : resp;
    HandshakeState& reader = i % 2 == 0 ? resp : init;
    auto msg = writer.write_message(unhex(kMessages[i].payload));
    ASSERT_TRUE(msg) << msg.error().full();
    EXPECT_EQ(hex(*msg), kMessages[i].ciphertext) << "message " << i;
    auto payload = reader.read_message(*msg);
    ASSERT_TRUE(payload) << payload.error().full();
    EXPECT_EQ(hex(*payload), kMessages[i].payload);
  }
  ASSERT_TRUE(init.finished() && resp.finished());
  EXPECT_EQ(hex(init.handshake_hash()), kHandshakeHash);
  EXPECT_EQ(hex(resp.handshake_hash()), kHandshakeHash);
  // Neither side was given the other's static key; each took it from the handshake messages.
  EXPECT_EQ(*init.remote_static(), keypair(kRespStatic).public_key);
  EXPECT_EQ(*resp.remote_static(), keypair(kInitStatic).public_key);

  auto ic = init.split();
  auto rc = resp.split();
  ASSERT_TRUE(ic && rc);
  for (int i = 3; i < 6; ++i) {
    // Parity picks the sender as in the handshake: message 3 comes from the responder, so rc->send
    // pairs with ic->recv. Messages must be opened in the order they were sealed, because the
    // nonce is counted and not sent.
    CipherState& enc = i % 2 == 0 ? ic->send : rc->send;
    CipherState& dec = i % 2 == 0 ? rc->recv : ic->recv;
    Bytes buf = unhex(kMessages[i].payload);
    const size_t plain_len = buf.size();
    // Room for the tag behind the plaintext: message 3 has 11 bytes of payload and becomes 27.
    buf.resize(plain_len + kTagSize);
    auto n = enc.encrypt_with_ad({}, BytesView(buf).first(plain_len), buf.data());  // in place
    ASSERT_TRUE(n);
    EXPECT_EQ(hex(buf), kMessages[i].ciphertext) << "message " << i;
    auto m = dec.decrypt_with_ad({}, buf, buf.data());
    ASSERT_TRUE(m);
    // buf still has its full length after decryption, so only the first *m bytes are plaintext.
    EXPECT_EQ(hex(BytesView(buf).first(*m)), kMessages[i].payload);
  }
}

// Runs a full handshake with random keys, letting `tamper` change message `index` in flight.
Result<void> run_handshake(int index, const std::function<void(Bytes&)>& tamper) {
  HandshakeState init(Role::initiator, X25519Keypair::generate());
  HandshakeState resp(Role::responder, X25519Keypair::generate());
  for (int i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? init : resp;
    HandshakeState& reader = i % 2 == 0 ? resp : init;
    LIBP2P_TRY(Bytes msg, writer.write_message(to_bytes("payload")));
    // An index of -1 matches no message, so tamper may then be an empty function.
    if (i == index) tamper(msg);
    LIBP2P_TRY(Bytes payload, reader.read_message(msg));
    if (payload != to_bytes("payload")) return fail(Errc::failed, "payload changed");
  }
  if (init.handshake_hash() != resp.handshake_hash()) return fail(Errc::failed, "hashes differ");
  return {};
}

// A node keeps one static key for all its handshakes; each still has its own ephemeral keys,
// so two sessions between the same nodes share no secret.
TEST(HandshakeState, OneStaticKeyServesManyHandshakesWithFreshSessions) {
  const X25519Keypair alice = X25519Keypair::generate(), bob = X25519Keypair::generate();
  std::vector<Hash> hashes;
  for (int round = 0; round < 2; ++round) {
    HandshakeState init(Role::initiator, alice);
    HandshakeState resp(Role::responder, bob);
    for (int i = 0; i < 3; ++i) {
      HandshakeState& writer = i % 2 == 0 ? init : resp;
      HandshakeState& reader = i % 2 == 0 ? resp : init;
      auto msg = writer.write_message({});
      ASSERT_TRUE(msg);
      ASSERT_TRUE(reader.read_message(*msg));
    }
    EXPECT_EQ(*init.remote_static(), bob.public_key);
    EXPECT_EQ(*resp.remote_static(), alice.public_key);
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    hashes.push_back(init.handshake_hash());
  }
  // Static keys and payloads are the same in both rounds, so only the ephemeral keys can make
  // these differ.
  EXPECT_NE(hashes[0], hashes[1]);
}

TEST(HandshakeState, TamperedMessagesFail) {
  struct Case {
    const char* name;
    // Counts from 0, while the case names count messages from 1.
    int index;
    std::function<void(Bytes&)> tamper;
  };
  // Offsets follow the message layout. Message 2 is 32 bytes of ephemeral key, 48 of encrypted
  // static key with its tag, then the 7-byte payload and its 16-byte tag: m[40] lies in the static
  // key, and 32 + 47 bytes stop one short of its end. Message 3 starts with the 48 bytes of static
  // key, so m[50] is the third payload byte.
  const std::vector<Case> cases = {
      // Message 1 is not encrypted, but its key enters the transcript: a change is noticed
      // at the first tag that covers it.
      {"ephemeral key of message 1", 0, [](Bytes& m) { m[0] ^= 1; }},
      {"ephemeral key of message 2", 1, [](Bytes& m) { m[5] ^= 0x80; }},
      {"encrypted static key of message 2", 1, [](Bytes& m) { m[40] ^= 1; }},
      {"payload tag of message 2", 1, [](Bytes& m) { m.back() ^= 1; }},
      {"encrypted static key of message 3", 2, [](Bytes& m) { m[0] ^= 1; }},
      {"payload of message 3", 2, [](Bytes& m) { m[50] ^= 1; }},
      {"truncated message 1", 0, [](Bytes& m) { m.resize(31); }},
      {"truncated message 2", 1, [](Bytes& m) { m.resize(32 + 47); }},
      {"truncated message 3", 2, [](Bytes& m) { m.pop_back(); }},
      {"empty message 2", 1, [](Bytes& m) { m.clear(); }},
      {"low-order ephemeral key", 0, [](Bytes& m) { m.assign(32, 0); }},
  };
  ASSERT_TRUE(run_handshake(-1, {})) << "untampered handshake must succeed";
  for (const auto& c : cases) {
    auto r = run_handshake(c.index, c.tamper);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(HandshakeState, RefusesCallsOutOfTurnAndAfterFailure) {
  HandshakeState init(Role::initiator, X25519Keypair::generate());
  HandshakeState resp(Role::responder, X25519Keypair::generate());
  // Calls out of turn are refused without harm to the state: both sides go on to write and read
  // message 1 normally below.
  EXPECT_FALSE(resp.write_message({}));
  EXPECT_FALSE(init.read_message(Bytes(32)));
  EXPECT_FALSE(init.split());

  auto m1 = init.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_FALSE(init.write_message({}));
  auto m2 = resp.write_message({});
  EXPECT_FALSE(m2) << "responder has not read message 1 yet";
  ASSERT_TRUE(resp.read_message(*m1));
  m2 = resp.write_message({});
  ASSERT_TRUE(m2);
  // The change is made to a copy, so that the good message is still there to be tried after the
  // bad one.
  Bytes bad = *m2;
  bad.back() ^= 1;
  EXPECT_FALSE(init.read_message(bad));
  EXPECT_FALSE(init.read_message(*m2)) << "a failed handshake stays failed";
}

TEST(CipherState, RefusesTheReservedNonceAndKeepsCounterOnBadTag) {
  Key key{};
  key[0] = 7;
  CipherState enc, dec;
  enc.initialize_key(key);
  dec.initialize_key(key);

  // kNonceLimit - 1 is the last nonce that may be used: the first encryption takes it and the
  // counter reaches the limit, where the second is refused.
  enc.set_nonce(CipherState::kNonceLimit - 1);
  dec.set_nonce(CipherState::kNonceLimit - 1);
  uint8_t buf[1 + kTagSize] = {42};
  ASSERT_TRUE(enc.encrypt_with_ad({}, BytesView(buf, 1), buf));
  auto again = enc.encrypt_with_ad({}, BytesView(buf, 1), buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Errc::limit_reached));

  // Decryption writes elsewhere, so the ciphertext in buf survives the failed attempt and can be
  // tried again.
  uint8_t out[1];
  buf[0] ^= 1;
  EXPECT_FALSE(dec.decrypt_with_ad({}, buf, out));
  // Had the counter moved on the bad tag, the restored ciphertext below would no longer match its
  // nonce.
  EXPECT_EQ(dec.nonce(), CipherState::kNonceLimit - 1);
  buf[0] ^= 1;
  auto n = dec.decrypt_with_ad({}, buf, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(out[0], 42);
  // The successful read used up the last nonce, so even the same bytes are now refused.
  EXPECT_FALSE(dec.decrypt_with_ad({}, buf, out));
}

}  // namespace
}  // namespace libp2p::noise
