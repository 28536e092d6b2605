/*
 * Holds a node's long-lived handshake material and a small stock of ephemeral keys made in
 * advance. take_ephemeral() draws from the stock but does not refill it; that happens only through
 * the restock calls. A mutex guards the stock, and keys are generated outside it.
 */
#include "libp2p/security/noise/noise_identity.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <vector>

#include "libp2p/security/noise/handshake_payload.hpp"

namespace libp2p::noise {

struct NoiseIdentity::EphemeralStock {
  std::mutex mu;
  std::vector<X25519Keypair> keys;

  void fill() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (keys.size() >= kEphemeralStock) return;
      }
      // Made outside the lock: a handshake taking a key meanwhile does not wait for it.
      auto key = X25519Keypair::generate();
      std::lock_guard lock(mu);
      // Another fill may have topped up the stock while this key was being made; the surplus key
      // is then dropped.
      if (keys.size() >= kEphemeralStock) return;
      keys.push_back(std::move(key));
    }
  }
};

NoiseIdentity::NoiseIdentity(crypto::Ed25519Keypair identity)
    : NoiseIdentity(std::move(identity), X25519Keypair::generate()) {}

// The payload is built from the two members before it, so they must stay declared ahead of it.
NoiseIdentity::NoiseIdentity(crypto::Ed25519Keypair identity, X25519Keypair static_key)
    : identity_(std::move(identity)),
      static_key_(std::move(static_key)),
      payload_(make_handshake_payload(identity_, static_key_.public_key)),
      ephemerals_(std::make_shared<EphemeralStock>()) {}

X25519Keypair NoiseIdentity::take_ephemeral() const {
  {
    std::lock_guard lock(ephemerals_->mu);
    if (!ephemerals_->keys.empty()) {
      // Moving out and popping under one lock keeps two handshakes from getting the same key.
      X25519Keypair key = std::move(ephemerals_->keys.back());
      ephemerals_->keys.pop_back();
      return key;
    }
  }
  return X25519Keypair::generate();
}

void NoiseIdentity::restock_ephemerals() const { ephemerals_->fill(); }

void NoiseIdentity::restock_ephemerals_on(const boost::asio::any_io_executor& executor) const {
  {
    std::lock_guard lock(ephemerals_->mu);
    if (ephemerals_->keys.size() >= kEphemeralStock) return;
  }
  // The task holds its own reference to the stock, so it may run after this identity is gone.
  boost::asio::post(executor, [stock = ephemerals_] {
    try {
      stock->fill();
    } catch (...) {
      // No randomness now: the next handshake makes its own key and reports it.
    }
  });
}

}  // namespace libp2p::noise
