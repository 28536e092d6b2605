/*
 * Starts the server on the engine's own network, built from the context's DHT client, waiter map
 * and peer id.
 */
#include "engine/src/streaming/streaming_server.hpp"

#include "engine/src/streaming/node_network.hpp"
#include "engine/src/streaming/http_server.hpp"

namespace vorsel {

boost::asio::awaitable<Result<std::uint16_t>> start_streaming_server(
    std::shared_ptr<const StreamingContext> context, std::uint16_t port, std::string page_origin) {
  streaming::StreamingServerOptions options;
  options.config.page_origin = std::move(page_origin);
  // Must run before the context is moved below; a null context leaves the network option at its
  // default.
  if (context)
    options.network = std::make_shared<streaming::NodeNetwork>(context->dht, context->waiters, context->peer_id);
  co_return co_await streaming::start_streaming_server(std::move(context), port, std::move(options));
}

}  // namespace vorsel
