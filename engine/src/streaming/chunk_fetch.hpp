#pragma once
// One chunk for the server, along the chunk road (chunk_road.hpp) with the server's limits,
// log lines and error texts.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

// With `file_id`, the providers are those of the file's list (file_providers.hpp): looked
// up once for the file, and again for a chunk that none of them delivered. Without it the
// chunk's providers are looked up for it alone.

// Whether a client waits on the chunk now (a range's first part) or it is fetched ahead of
// need; the latter hold back their network requests while one of the former is under way
// (fetch_priority.hpp).
enum class FetchRole { waited, ahead };

// For the stream endpoint: up to 3 providers, a gossip wait of 30 s, full logging.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk(Services services, std::string chunk_id,
                                                           std::optional<std::string> file_id = std::nullopt,
                                                           FetchRole role = FetchRole::waited);

// For the read-ahead: up to 2 providers, a gossip wait of 10 s, failures only at debug;
// always ahead of need.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk_for_prefetch(Services services, std::string chunk_id,
                                                                        std::optional<std::string> file_id = std::nullopt);

}  // namespace vorsel::streaming
