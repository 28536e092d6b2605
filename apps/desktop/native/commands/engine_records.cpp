/*
 * Copies the engine's records into the JSON and text the page gets, and the stored configuration
 * into the engine's own form. The objects are ordered_json, so the order of the assignments is the
 * order of the keys in the output, and moving a line changes what the page reads.
 */
#include "apps/desktop/native/commands/engine_records.hpp"

#include "libp2p/core/debug_quote.hpp"

namespace vorsel::desktop {

EngineConfig engine_config_from(const PersistedConfig& config) {
  EngineConfig out;
  out.data_dir = config.data_dir;
  out.listen_port = config.listen_port;
  out.bootstrap_addrs = config.bootstrap_addrs;
  // The one field that is translated; the others are assigned directly.
  out.privacy_mode = privacy_mode_from_config(config.privacy_mode);
  out.tor_socks_port = config.tor_socks_port;
  out.quota_bytes = config.quota_bytes;
  return out;
}

nlohmann::ordered_json status_json(const EngineStats& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["started"] = stats.started;
  // A missing value is written as null and the key stays. Both branches are wrapped because the
  // conditional needs one common type.
  out["peer_id"] = stats.peer_id ? nlohmann::ordered_json(*stats.peer_id) : nlohmann::ordered_json(nullptr);
  out["listen_addrs"] = stats.listen_addrs;
  out["storage_used_bytes"] = stats.storage_used_bytes;
  out["storage_quota_bytes"] = stats.storage_quota_bytes;
  out["data_dir"] = stats.data_dir ? nlohmann::ordered_json(*stats.data_dir) : nlohmann::ordered_json(nullptr);
  // The start line gets its name from a different function, so the two texts need not match.
  out["privacy_mode"] = std::string(privacy_mode_report_name(stats.privacy_mode));
  out["tor_connected"] = stats.tor_connected;
  return out;
}

nlohmann::ordered_json search_entries_json(const std::vector<SearchEntry>& entries) {
  // Starting from array() makes an empty result "[]"; a default-constructed value would be null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["file_id"] = e.file_id;
    item["title"] = e.title;
    item["mime"] = e.mime;
    item["size"] = e.size;
    out.push_back(std::move(item));
  }
  return out;
}

nlohmann::ordered_json manifest_json(const Manifest& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["file_id"] = m.file_id;
  out["title"] = m.title;
  out["mime"] = m.mime;
  out["original_size"] = m.original_size;
  out["chunk_size"] = m.chunk_size;
  out["chunks"] = m.chunks;
  return out;
}

// Without a data_dir and with a quota of 1024 the line reads "engine started. data_dir=None
// quota=1024 privacy_mode=" and then the mode's name.
std::string engine_started_line(const EngineStats& stats) {
  return "engine started. data_dir=" +
         (stats.data_dir ? "Some(" + libp2p::debug_quoted(*stats.data_dir) + ")" : std::string("None")) +
         " quota=" + std::to_string(stats.storage_quota_bytes) +
         " privacy_mode=" + std::string(privacy_mode_display_name(stats.privacy_mode));
}

}  // namespace vorsel::desktop
