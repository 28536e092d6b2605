#pragma once
// What every request of one server shares: the engine's context, the network it reaches
// through, its settings and counters. Built once at start, never changed.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/streaming/fetch_priority.hpp"
#include "engine/src/streaming/file_providers.hpp"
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
  // The providers of the files being streamed, shared by all requests (file_providers.hpp).
  std::shared_ptr<FileProviders> providers;
  // Which fetches go first (fetch_priority.hpp); none: all alike.
  std::shared_ptr<FetchPriority> priority;
  // What every address but /health carries (access_secret.hpp).
  std::string access_secret;
  // Where detached work (read-aheads) runs: the engine's run-time, not a connection's strand.
  boost::asio::any_io_executor executor;
};

using Services = std::shared_ptr<const StreamingServices>;

}  // namespace vorsel::streaming
