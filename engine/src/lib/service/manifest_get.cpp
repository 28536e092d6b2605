// EngineHandle::manifest_get: the local copy when valid, else the manifest record.

#include <fmt/format.h>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/service/publish_rules.hpp"

namespace vorsel {

namespace fs = std::filesystem;

namespace {

// A manifest is trusted only when it parses and describes the file asked for.
Result<Manifest> read_manifest_for(libp2p::BytesView bytes, std::string_view file_id) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  LIBP2P_TRY(Manifest m, manifest_from_json(text));
  LIBP2P_CHECK(check_manifest_for(m, file_id));
  return m;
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

  std::optional<fs::path> local;
  if (data_dir) {
    local = *data_dir / "manifests" / (file_id + ".json");
    if (path_exists(*local)) {
      if (auto bytes = read_whole_file(*local)) {
        if (auto m = read_manifest_for(*bytes, file_id)) {
          log::debug(log::kEngine, fmt::format("[engine] manifest {} loaded from local cache", file_id));
          return m;
        }
      }
    }
  }

  auto record = rt->block_on(dht.get("manifest:" + file_id));
  if (!record) return std::unexpected(std::move(record).error().context("dht get failed"));
  if (!*record) return fail("manifest not found in DHT or local cache");
  auto m = read_manifest_for(**record, file_id);
  if (!m) return std::unexpected(std::move(m).error().context("manifest json invalid"));

  if (local && !path_exists(*local)) {
    if (auto written = write_file_atomic(*local, **record); !written)
      log::debug(log::kEngine, fmt::format("[engine] failed to cache manifest locally: {}", written.error().message()));
  }
  return m;
}

}  // namespace vorsel
