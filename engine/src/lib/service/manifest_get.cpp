// EngineHandle::manifest_get: the node's own copy, else a fetched one, else the manifest record.

#include <fmt/format.h>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/file_io.hpp"

namespace vorsel {

namespace fs = std::filesystem;

namespace {

// A manifest is used only when it parses and its shape is that of the file asked for.
Result<Manifest> read_manifest_for(libp2p::BytesView bytes, std::string_view file_id) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  LIBP2P_TRY(Manifest m, manifest_from_json(text));
  LIBP2P_CHECK(check_manifest_shape(m, file_id));
  return m;
}

std::optional<Manifest> local_manifest(const fs::path& path, std::string_view file_id) {
  if (!path_exists(path)) return std::nullopt;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto m = read_manifest_for(*bytes, file_id);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

Result<Manifest> EngineHandle::manifest_get(const std::string& file_id) {
  NetworkAccess net;
  std::optional<fs::path> data_dir;
  {
    std::lock_guard lock(state_->mu);
    LIBP2P_TRY(net, network_access(*state_));
    data_dir = state_->data_dir;
  }
  DhtClient& dht = net.dht;
  const std::shared_ptr<EngineRuntime>& rt = net.runtime;
  LIBP2P_CHECK(check_id(file_id));

  // The node's own copy first, then one fetched earlier and not yet refuted.
  if (data_dir) {
    for (const bool fetched : {false, true}) {
      const fs::path path = fetched ? fetched_manifest_path(*data_dir, file_id) : own_manifest_path(*data_dir, file_id);
      if (auto m = local_manifest(path, file_id)) {
        log::debug(log::kEngine, fmt::format("[engine] manifest {} loaded from local cache", file_id));
        return std::move(*m);
      }
    }
  }

  auto record = rt->block_on(dht.get("manifest:" + file_id));
  if (!record) return std::unexpected(std::move(record).error().context("dht get failed"));
  if (!*record) return fail("manifest not found in DHT or local cache");
  auto m = read_manifest_for(**record, file_id);
  if (!m) return std::unexpected(std::move(m).error().context("manifest json invalid"));

  // Kept apart from the node's own manifests until a download has matched the whole file.
  if (data_dir) {
    if (auto written = write_file_atomic(fetched_manifest_path(*data_dir, file_id), **record); !written)
      log::debug(log::kEngine, fmt::format("[engine] failed to cache manifest locally: {}", written.error().message()));
  }
  return m;
}

}  // namespace vorsel
