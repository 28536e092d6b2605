/*
 * Keeps recently verified signatures in a fixed ring of slots shared by the process: add writes
 * the slot at next_, contains scans the slots for an exact match, and one mutex guards both.
 */
#include "libp2p/security/noise/verified_signatures.hpp"

#include <algorithm>

namespace libp2p::noise {

namespace {

bool same(const Bytes& a, BytesView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

VerifiedSignatures& VerifiedSignatures::shared() {
  // Never destroyed: handshakes on threads still running at exit may be using it.
  static VerifiedSignatures* signatures = new VerifiedSignatures;
  return *signatures;
}

bool VerifiedSignatures::contains(BytesView identity_key, BytesView signature, const Key& static_key) {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // An empty signature marks a slot not filled yet; add refuses empty ones, so no stored triple
    // looks unused.
    return !e.signature.empty() && e.static_key == static_key && same(e.signature, signature) &&
           same(e.identity_key, identity_key);
  });
}

void VerifiedSignatures::add(BytesView identity_key, BytesView signature, const Key& static_key) {
  if (signature.empty() || identity_key.size() + signature.size() > kMaxKeyAndSignature) return;
  std::lock_guard lock(mu_);
  Entry& e = entries_[next_];
  // With 64 slots, slot 63 is followed by slot 0.
  next_ = (next_ + 1) % kCapacity;
  e.identity_key.assign(identity_key.begin(), identity_key.end());
  e.signature.assign(signature.begin(), signature.end());
  e.static_key = static_key;
}

}  // namespace libp2p::noise
