#pragma once
// The loopback HTTP server that streams shared files with byte ranges.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/error.hpp"

namespace vorsel {

struct StreamingContext {
  std::filesystem::path data_dir;
  std::string peer_id;
  DhtClient dht;
  std::shared_ptr<ChunkWaiters> waiters;
};

// Binds 127.0.0.1:port (0: the system chooses) and returns the bound port; serving goes on
// in a task of its own on the calling run-time. `page_origin`: the page whose scripts may
// read the answers.
boost::asio::awaitable<Result<std::uint16_t>> start_streaming_server(
    std::shared_ptr<const StreamingContext> context, std::uint16_t port,
    std::string page_origin = "vorsel://localhost");

}  // namespace vorsel
