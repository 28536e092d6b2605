#pragma once
// The XX handshake (-> e; <- e, ee, s, es; -> s, se) as a message-by-message state machine,
// free of any I/O so it can be driven by a socket, by tests or by a fuzzer.

#include <optional>
#include <string_view>

#include "libp2p/security/noise/symmetric_state.hpp"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { initiator, responder };

// The keys a finished handshake leaves behind, oriented for the local side.
struct TransportCiphers {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  // `ephemeral`: a fresh key made ahead (or a fixed one, for reproducible tests); without it
  // one is generated here.
  HandshakeState(Role role, X25519Keypair local_static, BytesView prologue = {},
                 std::optional<X25519Keypair> ephemeral = std::nullopt);
  ~HandshakeState();
  HandshakeState(HandshakeState&&) = default;

  Role role() const noexcept { return role_; }
  // True when the next message is ours to write.
  bool is_my_turn() const noexcept;
  bool finished() const noexcept { return step_ == 3; }

  // The next handshake message carrying `payload`. Fails when it is not our turn.
  Result<Bytes> write_message(BytesView payload);
  // Consumes the remote's next message and returns its payload. Any failure is final.
  Result<Bytes> read_message(BytesView message);

  // Only once finished.
  Result<TransportCiphers> split();

  const Key& local_static_public() const noexcept { return s_.public_key; }
  // Known once the remote's `s` token has been read.
  const std::optional<Key>& remote_static() const noexcept { return rs_; }
  const Hash& handshake_hash() const noexcept { return sym_.handshake_hash(); }

 private:
  Result<void> mix_dh(const X25519Keypair& local, const Key& remote_public);
  // Two DH results at once, on the cipher helpers where there are any: the second need not
  // wait for the first when both remote keys are already known.
  static Result<void> dh_pair(const X25519Keypair& a, const Key& a_remote, const X25519Keypair& b,
                              const Key& b_remote, Key& a_out, Key& b_out);

  Role role_;
  SymmetricState sym_;
  X25519Keypair s_;
  X25519Keypair e_;
  std::optional<Key> re_;
  std::optional<Key> rs_;
  std::optional<Key> se_;  // the initiator's se, worked out early beside ee
  int step_ = 0;  // messages done so far
  bool failed_ = false;
};

}  // namespace libp2p::noise
