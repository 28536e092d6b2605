/*
 * Joins external addresses, placed first, with the listen addresses, then passes them through
 * advertised_addresses under the policy.
 */
#include "libp2p/protocols/kad/own_addresses.hpp"

#include "libp2p/protocols/kad/address_book.hpp"

namespace libp2p::kad {

std::vector<Multiaddr> OwnAddresses::advertised() const {
  std::vector<Multiaddr> out = external;
  for (const auto& a : listen) add_unique(out, a);
  return advertised_addresses(policy, out);
}

}  // namespace libp2p::kad
