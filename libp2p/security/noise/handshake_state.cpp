/*
 * Drives the three XX messages in order: step_ counts those done and, with role_, decides whose
 * turn it is. Each message feeds public keys and Diffie-Hellman results into sym_ in the order the
 * pattern fixes, and both sides must mix the same values in the same order or the next decryption
 * fails. Once step_ reaches 3, split hands out the transport ciphers. An error in the middle of a
 * message sets failed_ for good, but a call made out of turn does not.
 */
#include "libp2p/security/noise/handshake_state.hpp"

#include <algorithm>

#include "libp2p/crypto/cipher_workers.hpp"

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

HandshakeState::~HandshakeState() {
  // Still set if the handshake is dropped before message 3 has used it.
  if (se_) cleanse(*se_);
}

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

Result<void> HandshakeState::dh_pair(const X25519Keypair& a, const Key& a_remote, const X25519Keypair& b,
                                     const Key& b_remote, Key& a_out, Key& b_out) {
  // One error slot and one output per job, so the two jobs can run on different threads without
  // writing to the same object.
  std::optional<Error> failed[2];
  auto job = [&](size_t i) noexcept {
    // The job is noexcept, so an exception that escaped it would end the process; it becomes an
    // ordinary error instead.
    try {
      auto r = i == 0 ? x25519(a, a_remote) : x25519(b, b_remote);
      if (r) {
        (i == 0 ? a_out : b_out) = *r;
        cleanse(*r);
      } else {
        failed[i] = std::move(r).error();
      }
    } catch (...) {
      failed[i] = Error(Errc::failed, "X25519 key agreement failed");
    }
  };
  (void)crypto::CipherWorkers::shared().run_waking(2, job);
  // One failure spoils the pair, so a secret the other job may have produced is wiped too. If both
  // failed, the first error is reported.
  if (failed[0] || failed[1]) {
    cleanse(a_out);
    cleanse(b_out);
    return std::unexpected(failed[0] ? std::move(*failed[0]) : std::move(*failed[1]));
  }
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
        // ee and es both need only the initiator's e.
        Key ee, es;
        LIBP2P_CHECK(dh_pair(e_, *re_, s_, *re_, ee, es));
        sym_.mix_key(ee);
        cleanse(ee);
        // Our static key goes out after ee is mixed, which encrypts it, and before es is mixed,
        // because the reader needs that key to compute es. The result is checked only after es is
        // wiped, so an error cannot leave the secret behind.
        auto sent = sym_.encrypt_and_hash(s_.public_key, out);
        if (sent) sym_.mix_key(es);
        cleanse(es);
        LIBP2P_CHECK(std::move(sent));
      }
      break;
    }
    case 2: {  // -> s, se
      LIBP2P_CHECK(sym_.encrypt_and_hash(s_.public_key, out));
      // Reading message 2 left se here; mixing it now, after s, keeps the pattern's order although
      // it was computed earlier.
      if (se_) {
        sym_.mix_key(*se_);
        cleanse(*se_);
        se_.reset();
      } else {
        LIBP2P_CHECK(mix_dh(s_, *re_));
      }
      break;
    }
  }
  LIBP2P_CHECK(sym_.encrypt_and_hash(payload, out));
  ++step_;
  // The early returns above skip this line, which is how an error becomes final.
  failed_ = false;
  return out;
}

Result<Bytes> HandshakeState::read_message(BytesView message) {
  if (failed_) return fail(Errc::failed, "noise handshake already failed");
  if (finished() || is_my_turn()) return fail(Errc::failed, "noise handshake: not our turn to read");
  failed_ = true;
  // Cuts n bytes off the front of message, so whatever is left after the keys is the payload.
  auto take = [&](size_t n) -> Result<BytesView> {
    if (message.size() < n) return fail(Errc::protocol_violation, "noise handshake message too short");
    BytesView head = message.first(n);
    message = message.subspan(n);
    return head;
  };
  // The copy has no bounds check, so v must not be longer than a Key. Callers pass kKeySize bytes,
  // or the decryption of kKeySize + kTagSize bytes, which loses the tag.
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
        // se, due in our next message, needs only the responder's e: it is worked out beside ee.
        Key ee;
        se_.emplace();
        LIBP2P_CHECK(dh_pair(e_, *re_, s_, *re_, ee, *se_));
        sym_.mix_key(ee);
        cleanse(ee);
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
      // The responder combines its ephemeral key with the initiator's static key, which gives the
      // same secret the initiator got from its static key and the responder's ephemeral.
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
  // The first cipher carries initiator to responder and the second the reverse, so the responder
  // swaps them to make its send match the initiator's recv.
  if (role_ == Role::initiator) return TransportCiphers{std::move(c1), std::move(c2)};
  return TransportCiphers{std::move(c2), std::move(c1)};
}

}  // namespace libp2p::noise
