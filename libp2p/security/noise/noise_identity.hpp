#pragma once
// What this node brings to every handshake, made once: its Ed25519 identity, its X25519
// static key and the payload in which the first signs the second. One static key serves all
// of a node's connections, as in other libp2p stacks; every handshake still makes its own
// ephemeral key, so no two sessions share secrets.
//
// Ephemeral keys can be made ahead, when no handshake waits on them: a small stock shared by
// the copies of one identity. A key leaves the stock once, to one handshake, and is never
// handed out again.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

class NoiseIdentity {
 public:
  // With a fresh static key.
  explicit NoiseIdentity(crypto::Ed25519Keypair identity);
  NoiseIdentity(crypto::Ed25519Keypair identity, X25519Keypair static_key);

  const crypto::Ed25519Keypair& identity() const noexcept { return identity_; }
  const X25519Keypair& static_key() const noexcept { return static_key_; }
  // The signed handshake payload for the static key.
  BytesView handshake_payload() const noexcept { return payload_; }

  // A fresh ephemeral key for one handshake: one from the stock, or made now when the stock
  // is empty.
  X25519Keypair take_ephemeral() const;
  // Fills the stock (`kEphemeralStock` keys), here and now.
  void restock_ephemerals() const;
  // The same, in a task of its own on `executor`, after whatever already waits there.
  void restock_ephemerals_on(const boost::asio::any_io_executor& executor) const;

  static constexpr size_t kEphemeralStock = 2;

 private:
  struct EphemeralStock;

  crypto::Ed25519Keypair identity_;
  X25519Keypair static_key_;
  Bytes payload_;
  std::shared_ptr<EphemeralStock> ephemerals_;
};

}  // namespace libp2p::noise
