#pragma once
// One chunk for the server: from the content store as stored, else from the first few
// providers over the chunk protocol, else by one gossip request. Bytes from the network
// are used and stored only when their BLAKE3 digest equals the id.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

// For the stream endpoint: up to 3 providers, a gossip wait of 30 s, full logging.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk(Services services, std::string chunk_id);

// For the read-ahead: up to 2 providers, a gossip wait of 10 s, failures only at debug.
boost::asio::awaitable<Result<libp2p::Bytes>> fetch_chunk_for_prefetch(Services services,
                                                                        std::string chunk_id);

}  // namespace vorsel::streaming
