#pragma once
// Ids the swarm hands out; unique for the life of one swarm.

#include <cstdint>
#include <functional>

namespace libp2p::swarm {

struct ConnectionId {
  uint64_t value = 0;
  auto operator<=>(const ConnectionId&) const = default;
};

struct ListenerId {
  uint64_t value = 0;
  auto operator<=>(const ListenerId&) const = default;
};

}  // namespace libp2p::swarm

template <>
struct std::hash<libp2p::swarm::ConnectionId> {
  size_t operator()(const libp2p::swarm::ConnectionId& c) const noexcept { return std::hash<uint64_t>{}(c.value); }
};
template <>
struct std::hash<libp2p::swarm::ListenerId> {
  size_t operator()(const libp2p::swarm::ListenerId& c) const noexcept { return std::hash<uint64_t>{}(c.value); }
};
