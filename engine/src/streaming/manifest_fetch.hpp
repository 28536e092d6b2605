#pragma once
// A file's manifest for the server: the local copy when one exists (used or failing, never
// passed over), else the record "manifest:<id>" of the distributed hash table, whose bytes
// are then kept as the local copy.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/http_reply.hpp"
#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

boost::asio::awaitable<Result<Manifest>> fetch_manifest(Services services, std::string file_id);

// GET /manifest/:file_id
boost::asio::awaitable<Reply> manifest_handler(Services services, std::string file_id);

}  // namespace vorsel::streaming
