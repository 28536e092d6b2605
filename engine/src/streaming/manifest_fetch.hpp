#pragma once
// A file's manifest for the server: the node's own copy when one exists (used or failing,
// never passed over), else a copy fetched earlier, else the record "manifest:<id>" of the
// distributed hash table, whose bytes are then kept apart as the fetched copy (see
// manifest_trust.hpp) until the whole file has matched its id.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/http_reply.hpp"
#include "engine/src/streaming/streaming_services.hpp"

namespace vorsel::streaming {

struct FoundManifest {
  Manifest manifest;
  bool vouched = false;  // the node's own copy; false: fetched, its chunk list unproven
};

boost::asio::awaitable<Result<FoundManifest>> fetch_manifest(Services services, std::string file_id);

// GET /manifest/:file_id
boost::asio::awaitable<Reply> manifest_handler(Services services, std::string file_id);

}  // namespace vorsel::streaming
