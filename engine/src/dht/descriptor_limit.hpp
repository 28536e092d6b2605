#pragma once
// Open-descriptor limit of the process. Every connection holds a socket, and the content
// store's files and the streaming server's clients need descriptors too, so the node takes
// the most the system allows and its connection limits keep a reserve out of that.

#include <cstdint>

namespace vorsel {

// Descriptors kept out of the connection limits: chunk and share files being read, the
// streaming server's listener and clients, the identity file, logs and the run-time's own.
inline constexpr std::uint64_t kDescriptorReserve = 256;

// Raises the soft limit to the hard limit (capped at what the kernel accepts) and returns
// the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// The soft limit in force.
std::uint64_t descriptor_limit();

}  // namespace vorsel
