#include "libp2p/security/noise/handshake_state.hpp"

#include <algorithm>


namespace libp2p::noise {

HandshakeState::HandshakeState(Role role, X25519Keypair local_static, BytesView prologue,
                               std::optional<X25519Keypair> ephemeral)
    : role_(role),
      sym_(kProtocolName),
      s_(std::move(local_static)),
      // Made now rather than when first written: a responder makes it while the initiator's
      // first message is still on its way.
      e_(ephemeral ? std::move(*ephemeral) : X25519Keypair::generate()) {
  sym_.mix_hash(prologue);
}

HandshakeState::~HandshakeState() = default;

bool HandshakeState::is_my_turn() const noexcept {
  // Even steps are the initiator's messages.
  return !finished() && ((step_ % 2 == 0) == (role_ == Role::initiator));
}

Result<void> HandshakeState::mix_dh(const X25519Keypair& local, const Key& remote_public) {
  LIBP2P_TRY(Key shared, x25519(local, remote_public));
  sym_.mix_key(shared);
  cleanse(shared);
  return {};
}

Result<Bytes> HandshakeState::write_message(BytesView payload) {
  if (failed_) return fail(Errc::failed, "noise handshake already failed");
  if (!is_my_turn()) return fail(Errc::failed, "noise handshake: not our turn to write");
  // Any error below leaves the transcript half-updated: the handshake cannot go on.
  failed_ = true;
  Bytes out;
  switch (step_) {
    case 0:  // -> e
    case 1: {  // <- e, ee, s, es
      out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
      sym_.mix_hash(e_.public_key);
      if (step_ == 1) {
        LIBP2P_CHECK(mix_dh(e_, *re_));
        LIBP2P_CHECK(sym_.encrypt_and_hash(s_.public_key, out));
        LIBP2P_CHECK(mix_dh(s_, *re_));
      }
      break;
    }
    case 2: {  // -> s, se
      LIBP2P_CHECK(sym_.encrypt_and_hash(s_.public_key, out));
      LIBP2P_CHECK(mix_dh(s_, *re_));
      break;
    }
  }
  LIBP2P_CHECK(sym_.encrypt_and_hash(payload, out));
  ++step_;
  failed_ = false;
  return out;
}

Result<Bytes> HandshakeState::read_message(BytesView message) {
  if (failed_) return fail(Errc::failed, "noise handshake already failed");
  if (finished() || is_my_turn()) return fail(Errc::failed, "noise handshake: not our turn to read");
  failed_ = true;
  auto take = [&](size_t n) -> Result<BytesView> {
    if (message.size() < n) return fail(Errc::protocol_violation, "noise handshake message too short");
    BytesView head = message.first(n);
    message = message.subspan(n);
    return head;
  };
  auto to_key = [](BytesView v) {
    Key k;
    std::copy(v.begin(), v.end(), k.begin());
    return k;
  };
  switch (step_) {
    case 0:  // -> e
    case 1: {  // <- e, ee, s, es
      LIBP2P_TRY(BytesView re, take(kKeySize));
      re_ = to_key(re);
      sym_.mix_hash(re);
      if (step_ == 1) {
        LIBP2P_CHECK(mix_dh(e_, *re_));
        LIBP2P_TRY(BytesView enc_s, take(kKeySize + kTagSize));
        LIBP2P_TRY(Bytes rs, sym_.decrypt_and_hash(enc_s));
        rs_ = to_key(rs);
        LIBP2P_CHECK(mix_dh(e_, *rs_));
      }
      break;
    }
    case 2: {  // -> s, se
      LIBP2P_TRY(BytesView enc_s, take(kKeySize + kTagSize));
      LIBP2P_TRY(Bytes rs, sym_.decrypt_and_hash(enc_s));
      rs_ = to_key(rs);
      LIBP2P_CHECK(mix_dh(e_, *rs_));
      break;
    }
  }
  LIBP2P_TRY(Bytes payload, sym_.decrypt_and_hash(message));
  ++step_;
  failed_ = false;
  return payload;
}

Result<TransportCiphers> HandshakeState::split() {
  if (!finished() || failed_) return fail(Errc::failed, "noise handshake not finished");
  auto [c1, c2] = sym_.split();
  if (role_ == Role::initiator) return TransportCiphers{std::move(c1), std::move(c2)};
  return TransportCiphers{std::move(c2), std::move(c1)};
}

}  // namespace libp2p::noise
