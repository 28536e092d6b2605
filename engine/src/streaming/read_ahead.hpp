#pragma once
// After a range has been served, the chunks that follow it are fetched in the background
// (a few at a time) so that the next ranges find them in the content store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

// The ids from `next_index` up to the window size (fewer at the end of the file), in order.
std::vector<std::string> prefetch_window(const Manifest& manifest, std::uint64_t next_index,
                                         std::size_t window);

// Starts a detached read-ahead and returns at once; nothing when next_index is past the end.
void spawn_prefetch(boost::asio::any_io_executor executor, Services services, const Manifest& manifest,
                    std::uint64_t next_index);

// The read-ahead task: fetches the ids not yet stored, at most config.read_ahead_parallel at
// once; with `file_id`, from the file's provider list (chunk_fetch.hpp).
boost::asio::awaitable<void> prefetch_chunks(Services services, std::vector<std::string> chunk_ids,
                                             std::optional<std::string> file_id = std::nullopt);

}  // namespace vorsel::streaming
