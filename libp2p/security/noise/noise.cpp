/*
 * Runs the XX handshake over a raw stream and wraps that stream in an encrypted one. Each
 * handshake message travels as a frame with a two-byte length, while HandshakeState does the
 * cryptography and the payload functions prove who the remote is. The initiator writes, reads,
 * then writes; the responder mirrors it. The public overloads all end in run_initiator or
 * run_responder, and reset_on_failure then resets the raw stream if anything went wrong.
 */
#include "libp2p/security/noise/noise.hpp"

#include <cstring>

#include "libp2p/security/noise/handshake_payload.hpp"
#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/noise_stream.hpp"

namespace libp2p::noise {

// The public header and the framing code each define the limit; the build stops if they drift
// apart.
static_assert(kMaxFrame == kMaxFrameCiphertext);

namespace {

awaitable<Result<void>> send_message(ByteStream& raw, BytesView msg, std::string_view what) {
  // A longer message would not fit the two length bytes, which would silently drop the high bits.
  if (msg.size() > kMaxFrameCiphertext) co_return fail(Errc::frame_too_large, "noise handshake message too large");
  Bytes frame(kFrameHeaderSize + msg.size());
  // The length is big-endian: 300 bytes gives 0x01 0x2c, which receive_message turns back into 256
  // + 44.
  frame[0] = static_cast<uint8_t>(msg.size() >> 8);
  frame[1] = static_cast<uint8_t>(msg.size());
  if (!msg.empty()) std::memcpy(frame.data() + kFrameHeaderSize, msg.data(), msg.size());
  auto r = co_await raw.write_all(frame);
  if (!r) co_return fail(std::move(r).error().context("sending noise handshake " + std::string(what)));
  co_return Result<void>{};
}

// Reads exactly one frame, so nothing that follows the handshake is consumed here.
awaitable<Result<Bytes>> receive_message(ByteStream& raw, std::string_view what) {
  uint8_t header[kFrameHeaderSize];
  auto r = co_await read_exact(raw, header);
  if (!r) co_return fail(std::move(r).error().context("receiving noise handshake " + std::string(what)));
  Bytes msg((size_t{header[0]} << 8) | header[1]);  // at most 64 KiB by construction
  // The length itself is not judged here; read_message rejects a message too short for the keys it
  // must hold.
  r = co_await read_exact(raw, msg);
  if (!r) co_return fail(std::move(r).error().context("receiving noise handshake " + std::string(what)));
  co_return msg;
}

SecuredConnection finish(ByteStreamPtr raw, TransportCiphers ciphers, RemoteIdentity remote,
                         const NoiseConfig& config) {
  return SecuredConnection{
      .stream = std::make_unique<NoiseStream>(std::move(raw), std::move(ciphers.send), std::move(ciphers.recv), config),
      .remote_peer = std::move(remote.peer),
      .remote_key = std::move(remote.key),
  };
}

// raw is a reference and is moved only in the last statement, so after any earlier return the
// caller still owns the stream and can reset it.
awaitable<Result<SecuredConnection>> run_initiator(ByteStreamPtr& raw, const NoiseIdentity& local,
                                                  const std::optional<PeerId>& expected, const NoiseConfig& config) {
  HandshakeState hs(Role::initiator, local.static_key(), {}, local.take_ephemeral());
  // The first message goes out unencrypted, so it carries no payload.
  LIBP2P_CO_TRY(Bytes m1, hs.write_message({}));
  LIBP2P_CO_CHECK(co_await send_message(*raw, m1, "message 1"));

  LIBP2P_CO_TRY(Bytes m2, co_await receive_message(*raw, "message 2"));
  LIBP2P_CO_TRY(Bytes payload, hs.read_message(m2));
  // remote_static() is set by the successful read of message 2, so it can be dereferenced here.
  LIBP2P_CO_TRY(RemoteIdentity remote, verify_handshake_payload(payload, *hs.remote_static()));
  // Compared after the signature check, so the key is proven, and before message 3, so a peer
  // other than the expected one is not sent our static key or identity payload.
  if (expected && !expected->matches(remote.key)) {
    co_return fail(Errc::peer_id_mismatch,
                   "peer id mismatch: expected " + expected->to_string() + ", got " + remote.peer.to_string());
  }

  LIBP2P_CO_TRY(Bytes m3, hs.write_message(local.handshake_payload()));
  LIBP2P_CO_CHECK(co_await send_message(*raw, m3, "message 3"));
  // Works only now: writing message 3 was the step that finished the handshake.
  LIBP2P_CO_TRY(TransportCiphers ciphers, hs.split());
  co_return finish(std::move(raw), std::move(ciphers), std::move(remote), config);
}

awaitable<Result<SecuredConnection>> run_responder(ByteStreamPtr& raw, const NoiseIdentity& local,
                                                  const NoiseConfig& config) {
  HandshakeState hs(Role::responder, local.static_key(), {}, local.take_ephemeral());
  LIBP2P_CO_TRY(Bytes m1, co_await receive_message(*raw, "message 1"));
  LIBP2P_CO_TRY(Bytes ignored, hs.read_message(m1));  // an unencrypted payload means nothing

  // The responder sends its identity before it knows who is calling; the initiator's arrives only
  // in message 3.
  LIBP2P_CO_TRY(Bytes m2, hs.write_message(local.handshake_payload()));
  LIBP2P_CO_CHECK(co_await send_message(*raw, m2, "message 2"));

  LIBP2P_CO_TRY(Bytes m3, co_await receive_message(*raw, "message 3"));
  LIBP2P_CO_TRY(Bytes payload, hs.read_message(m3));
  LIBP2P_CO_TRY(RemoteIdentity remote, verify_handshake_payload(payload, *hs.remote_static()));
  LIBP2P_CO_TRY(TransportCiphers ciphers, hs.split());
  // The secured stream is created only once the initiator's payload has been verified, so no
  // application data is read for an unproven peer.
  co_return finish(std::move(raw), std::move(ciphers), std::move(remote), config);
}

// A handshake that fails returns before finish takes raw, so the stream is still here to be reset.
// On success raw has been moved away and is left alone. The result passes through unchanged,
// keeping the original error.
Result<SecuredConnection> reset_on_failure(ByteStreamPtr& raw, Result<SecuredConnection> r) {
  if (!r && raw) raw->reset();
  return r;
}

}  // namespace

// local and config are held by reference across every suspension, so they must outlive the
// returned awaitable. raw and expected_remote are parameters by value, kept in this coroutine's
// frame, which makes it valid to lend them to run_initiator.
awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const NoiseIdentity& local,
                                                    std::optional<PeerId> expected_remote,
                                                    const NoiseConfig& config) {
  auto r = co_await run_initiator(raw, local, expected_remote, config);
  co_return reset_on_failure(raw, std::move(r));
}

awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const NoiseIdentity& local,
                                                   const NoiseConfig& config) {
  auto r = co_await run_responder(raw, local, config);
  co_return reset_on_failure(raw, std::move(r));
}

awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                    std::optional<PeerId> expected_remote,
                                                    const NoiseConfig& config) {
  // Building a NoiseIdentity selects the overload that does the work instead of calling this one
  // again. The temporary lives until the co_await completes, so the reference to it stays valid
  // throughout the handshake.
  co_return co_await secure_outbound(std::move(raw), NoiseIdentity(local), std::move(expected_remote), config);
}

awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                   const NoiseConfig& config) {
  co_return co_await secure_inbound(std::move(raw), NoiseIdentity(local), config);
}

awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                    std::optional<PeerId> expected_remote) {
  co_return co_await secure_outbound(std::move(raw), NoiseIdentity(local), std::move(expected_remote), NoiseConfig{});
}

awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local) {
  // Both temporaries, the identity and the default settings, likewise last until the awaited
  // handshake is done.
  co_return co_await secure_inbound(std::move(raw), NoiseIdentity(local), NoiseConfig{});
}

}  // namespace libp2p::noise
