/*
 * Decides which addresses count as reachable from the internet and which ones a server may dial
 * back for a client. dialable_addresses filters the client's list against the IP the server
 * observed, while is_global judges one address by finding its IP with ip_of and testing it against
 * blocked prefixes with in_prefix. Nothing keeps state between calls.
 */
#include "libp2p/protocols/autonat/address_filter.hpp"

#include <algorithm>
#include <array>

namespace libp2p::autonat {

namespace {

struct V4Range {
  std::array<uint8_t, 4> base;
  int prefix;
};

// Special-purpose IPv4 blocks that are not reachable across the internet.
constexpr V4Range kNonGlobalV4[] = {
    {{0, 0, 0, 0}, 8},       {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},   {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16},  {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},     {{240, 0, 0, 0}, 4},
};

bool in_prefix(BytesView ip, BytesView base, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((ip[bit / 8] & mask) != (base[bit / 8] & mask)) return false;
  }
  return true;
}

bool global_v4(BytesView ip) {
  if (ip.size() != 4) return false;
  for (const auto& r : kNonGlobalV4)
    if (in_prefix(ip, r.base, r.prefix)) return false;
  return true;
}

bool global_v6(BytesView ip) {
  if (ip.size() != 16) return false;
  auto starts = [&](std::initializer_list<uint8_t> base, int prefix) {
    std::array<uint8_t, 16> b{};
    std::copy(base.begin(), base.end(), b.begin());
    return in_prefix(ip, b, prefix);
  };
  if (starts({}, 96)) return false;  // :: , ::1 and the deprecated IPv4-compatible block
  if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return global_v4(ip.subspan(12));  // IPv4-mapped
  if (starts({0xfc}, 7)) return false;                    // unique local
  if (starts({0xfe, 0x80}, 10)) return false;             // link-local
  if (starts({0xff}, 8)) return false;                    // multicast
  if (starts({0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // documentation
  if (starts({0x01, 0x00}, 64)) return false;             // discard-only
  return true;
}

}  // namespace

std::optional<MultiaddrComponent> ip_of(const Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (c.proto == Proto::ip4 || c.proto == Proto::ip6) return c;
  return std::nullopt;
}

bool is_global(const Multiaddr& addr) {
  if (addr.is_circuit()) return false;
  auto ip = ip_of(addr);
  if (!ip) return false;
  return ip->proto == Proto::ip4 ? global_v4(ip->value) : global_v6(ip->value);
}

std::vector<Multiaddr> dialable_addresses(const PeerId& client, const std::vector<Multiaddr>& requested,
                                          const Multiaddr& observed, bool only_global, size_t max) {
  std::vector<Multiaddr> out;
  auto seen_ip = ip_of(observed);
  if (!seen_ip || observed.is_circuit()) return out;
  for (const auto& a : requested) {
    if (out.size() >= max) break;
    if (auto named = a.last_peer_id(); named && *named != client) continue;
    auto bare = a.without_trailing_p2p();
    // The swarm dials TCP; anything else (names, circuits, further components) is not ours to try.
    if (!bare.tcp_endpoint()) continue;
    // An address without an IP gives an empty optional, which never equals seen_ip, known to be
    // set here.
    if (ip_of(bare) != seen_ip) continue;
    if (only_global && !is_global(bare)) continue;
    // Adding the client's id before the search makes forms with and without /p2p compare equal, so
    // both yield one entry.
    auto full = bare.with_p2p(client);
    if (std::ranges::find(out, full) == out.end()) out.push_back(std::move(full));
  }
  return out;
}

}  // namespace libp2p::autonat
