/*
 * Finds a file's manifest in the store, then in the copy kept from an earlier fetch, then in the
 * DHT, and serves it as compact JSON. Text from each of the three goes through parse_for before it
 * is used. A record taken from the DHT is written to disk, so that a later call can stop at the
 * second step. The flag in the result is true only for the store's own manifest.
 */
#include "engine/src/streaming/manifest_fetch.hpp"

#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/streaming/store_files.hpp"
#include "engine/src/streaming/validate_id.hpp"
#include "libp2p/core/debug_quote.hpp"

namespace vorsel::streaming {
namespace {

namespace lg = vorsel::log;
constexpr auto kLog = lg::kStreaming;

// A record that names another file would be cached under this id and served as its
// content, so it is refused like unreadable JSON; so is any shape that cannot be the file's.
Result<Manifest> parse_for(std::string_view text, std::string_view file_id) {
  LIBP2P_TRY(Manifest m, manifest_from_json(text));
  LIBP2P_CHECK(check_manifest_shape(m, file_id));
  return m;
}

// Each failure here, from a missing file to a refused shape, gives nullopt, so the caller goes on
// to the DHT, and a record accepted there is written over the bad copy.
std::optional<Manifest> fetched_copy(const std::filesystem::path& path, std::string_view file_id) {
  if (!file_present(path)) return std::nullopt;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto m = parse_for(libp2p::as_string(*bytes), file_id);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

boost::asio::awaitable<Result<FoundManifest>> fetch_manifest(Services services, std::string file_id) {
  // Comes first because the id goes into file paths, the DHT key and the log.
  LIBP2P_CO_CHECK(validate_id(file_id));
  const auto& data_dir = services->context->data_dir;
  const auto path = manifest_file(data_dir, file_id);
  lg::info(kLog, "[streaming] checking local manifest at " + libp2p::debug_quoted(path.string()));

  if (file_present(path)) {
    lg::info(kLog, "[streaming] found local manifest");
    // Unlike a bad fetched copy, an own manifest that cannot be read or parsed ends the call with
    // an error; the DHT is not tried.
    LIBP2P_CO_TRY(auto bytes, read_whole_file(path));
    LIBP2P_CO_TRY(Manifest own, parse_for(libp2p::as_string(bytes), file_id));
    co_return FoundManifest{std::move(own), true};
  }
  const auto fetched_path = fetched_manifest_path(data_dir, file_id);
  if (auto fetched = fetched_copy(fetched_path, file_id)) {
    lg::info(kLog, "[streaming] found fetched manifest (file not yet verified)");
    co_return FoundManifest{std::move(*fetched), false};
  }

  lg::info(kLog, "[streaming] manifest not local, fetching from DHT...");
  auto record = co_await services->network->get_record("manifest:" + file_id);
  if (!record) {
    lg::error(kLog, "[streaming] DHT get failed: " + lg::escape(record.error().message()));
    co_return std::unexpected(std::move(record).error());
  }
  // The lookup itself succeeded but brought no record.
  if (!*record) {
    lg::error(kLog, "[streaming] manifest NOT found in DHT for file_id=" + file_id);
    co_return fail("manifest not found in DHT");
  }
  const libp2p::Bytes& value = **record;
  lg::info(kLog, "[streaming] manifest found in DHT (" + std::to_string(value.size()) + " bytes)");
  // Parsed before the write, so a refused record is not cached; what is stored is the record's own
  // bytes.
  LIBP2P_CO_TRY(Manifest manifest, parse_for(libp2p::as_string(value), file_id));
  // A failed write is only logged: the manifest in hand is still returned.
  if (auto written = write_whole_file(fetched_path, value); !written)
    lg::warn(kLog, "[streaming] failed to cache manifest locally: " + written.error().message());
  co_return FoundManifest{std::move(manifest), false};
}

boost::asio::awaitable<Reply> manifest_handler(Services services, std::string file_id) {
  // fetch_manifest checks the id too, but its error would come out below as 404 instead of 400.
  if (auto ok = validate_id(file_id); !ok)
    co_return error_response(Status::bad_request, "invalid file_id: " + ok.error().message());
  auto found = co_await fetch_manifest(services, file_id);
  if (!found)
    co_return error_response(Status::not_found, "manifest not found: " + found.error().message());
  Reply reply;
  reply.set("content-type", "application/json");
  reply.body = manifest_to_json_compact(found->manifest);
  co_return reply;
}

}  // namespace vorsel::streaming
