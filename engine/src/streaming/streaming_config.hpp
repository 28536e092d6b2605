#pragma once
// The streaming server's settings; the defaults are the system's values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorsel::streaming {

struct ChunkFetchLimits {
  std::size_t max_providers = 3;
  std::uint32_t attempts_per_provider = 5;
  std::chrono::milliseconds gossip_wait{30'000};
};

struct StreamingConfig {
  ChunkFetchLimits on_demand{};
  ChunkFetchLimits read_ahead{2, 5, std::chrono::milliseconds{10'000}};
  // The read-ahead after a range: the chunks after it, and those fetching at a time.
  std::size_t read_ahead_window = 5;
  std::size_t read_ahead_parallel = 3;
  // Within one range, the parts fetched or held beyond those being written (an answer holds
  // at most range_window + 1 chunks, the parts of one write included), and those
  // fetching at a time: as many as a download keeps under way. Measured (bench.stream_remote,
  // whole file): 218-265 MB/s against 125-161 MB/s with five ahead and three at a time, and
  // above the download of the same file.
  std::size_t range_window = 16;
  std::size_t range_parallel = 16;
  // How long a fetch ahead of need holds back for a waited-on one at most.
  std::chrono::milliseconds ahead_hold_limit{1000};
  // How long a connection may take to send a request's header (and idle between requests).
  std::chrono::seconds request_timeout{60};
  // Requests to this server carry no body; anything longer ends the connection.
  std::uint64_t max_request_body = 64 * 1024;
  // A client that takes nothing of an answer for this long is closed, and the chunks its
  // answer holds are let go.
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections at most; one more closes the connection idle the longest.
  std::size_t max_connections = 256;
  // The page's origin, the only one whose scripts may read answers (its text preview
  // fetches the stream); media elements and frames need no cross-origin permission.
  std::string page_origin = "vorsel://localhost";
};

}  // namespace vorsel::streaming
