/*
 * Applies one per-address test to whole lists too, so both functions follow the same rule.
 */
#include "libp2p/core/address_policy.hpp"

namespace libp2p {

bool may_advertise(AddressPolicy policy, const Multiaddr& address) {
  switch (policy) {
    case AddressPolicy::all:
      return true;
    case AddressPolicy::relayed_only:
      return address.is_circuit();
  }
  // Reached only by a value outside the enumerators, for which the address is withheld.
  return false;
}

std::vector<Multiaddr> advertised_addresses(AddressPolicy policy, std::span<const Multiaddr> addresses) {
  std::vector<Multiaddr> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses)
    if (may_advertise(policy, a)) out.push_back(a);
  return out;
}

}  // namespace libp2p
