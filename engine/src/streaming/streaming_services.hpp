#pragma once
// What every request of one server shares: the engine's context, the network it reaches
// through, its settings and counters. Built once at start, never changed.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/streaming/fetch_priority.hpp"
#include "engine/src/streaming/chunk_road.hpp"
#include "engine/src/streaming/streaming_config.hpp"
#include "engine/src/streaming/streaming_counters.hpp"
#include "engine/src/streaming/streaming_network.hpp"
#include "engine/src/streaming/streaming_server.hpp"

namespace vorsel::streaming {

struct StreamingServices {
  std::shared_ptr<const StreamingContext> context;
  std::shared_ptr<StreamingNetwork> network;
  StreamingConfig config;
  std::shared_ptr<StreamingCounters> counters;
  // The road of every chunk, shared by all requests and by the engine's downloads into the
  // same store (chunk_road.hpp).
  std::shared_ptr<ChunkRoad> road;
  // Which fetches go first (fetch_priority.hpp); none: all alike.
  std::shared_ptr<FetchPriority> priority;
  // What every address but /health carries (access_secret.hpp).
  std::string access_secret;
  // Where detached work (read-aheads) runs: the engine's run-time, not a connection's strand.
  boost::asio::any_io_executor executor;
};

using Services = std::shared_ptr<const StreamingServices>;

}  // namespace vorsel::streaming
