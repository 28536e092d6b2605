#pragma once
// Rules that decide what sharing does with the node's answers and with manifests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

inline constexpr std::uint64_t kMaxShareSize = 10'737'418'240ULL;  // 10 GiB, accepted
// The node's record store refuses values of this size or more.
inline constexpr std::size_t kMaxRecordValueBytes = 66'560;

// A manifest put that failed for want of peers storing the record, as the node's errors
// read: the file then stays shared from this node's store only.
bool put_failed_for_want_of_peers(std::string_view error_text);

// Chunk count of a file of `size` bytes.
std::uint64_t chunk_count(std::uint64_t size);
// Length of the compact manifest JSON that a share of this file will publish, computed
// before any chunk is read (every chunk id has 64 characters).
std::size_t manifest_record_size(std::string_view title, std::string_view mime, std::uint64_t size);

}  // namespace vorsel
