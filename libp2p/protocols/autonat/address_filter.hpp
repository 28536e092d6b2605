#pragma once
// Which addresses may take part in AutoNAT: the global-address rule, and the server's rule
// that it dials only addresses at the IP it sees the client connect from.

#include <optional>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::autonat {

// The first ip4 or ip6 component of `addr`.
std::optional<MultiaddrComponent> ip_of(const Multiaddr& addr);

// True when the address's IP is globally routable: not loopback, private, link-local,
// shared (CGNAT), documentation, benchmarking, multicast, reserved or unspecified.
// Addresses without an IP (names, circuits) are not global.
bool is_global(const Multiaddr& addr);

// The addresses a server dials back for `client`: direct TCP addresses whose IP equals the
// IP of `observed` (the requesting connection's remote address), global ones only when
// `only_global`, naming no other peer, without duplicates, at most `max` of them, each
// ending in /p2p/<client>.
std::vector<Multiaddr> dialable_addresses(const PeerId& client, const std::vector<Multiaddr>& requested,
                                          const Multiaddr& observed, bool only_global, size_t max);

}  // namespace libp2p::autonat
