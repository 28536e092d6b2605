#pragma once
// The server behind start_streaming_server, with what a caller may choose: the network
// it fetches through, its settings and the counters it reports in.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

struct StreamingServerOptions {
  std::shared_ptr<StreamingNetwork> network;    // required
  StreamingConfig config{};
  std::shared_ptr<StreamingCounters> counters;  // null: the server keeps its own
  std::string access_secret;                    // empty: the process secret
};

boost::asio::awaitable<Result<std::uint16_t>> start_streaming_server(
    std::shared_ptr<const StreamingContext> context, std::uint16_t port, StreamingServerOptions options);

}  // namespace vorsel::streaming
