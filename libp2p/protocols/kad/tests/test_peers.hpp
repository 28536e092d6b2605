#pragma once
// Peer ids for tests: valid sha2-256 multihashes derived from a number, so runs repeat.

#include <ostream>
#include <string>

#include "libp2p/core/multihash.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::kad::test {

inline PeerId peer_n(uint32_t n) {
  const std::string seed = "peer-" + std::to_string(n);
  return *PeerId::from_bytes(multihash::sha2_256(as_bytes(seed)));
}

}  // namespace libp2p::kad::test

namespace libp2p {
// Readable test failures.
inline void PrintTo(const PeerId& p, std::ostream* os) { *os << p.to_string(); }
}  // namespace libp2p
