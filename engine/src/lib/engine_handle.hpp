#pragma once
// The engine's blocking façade. One per process, created unstarted; every operation blocks
// the calling thread and must not be called from a thread of the engine's own run-time
// (share, search, manifest_get, download_to_path and prepare_preview refuse such a call
// with an error rather than wait on themselves). Copies share one engine; it lives until
// the last copy goes.

#include <memory>
#include <string>
#include <vector>

#include "engine/src/lib/engine_config.hpp"
#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

struct EngineState;  // the state record behind the state lock

class EngineHandle {
 public:
  EngineHandle();  // `new`: unstarted, touches nothing
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = default;  // another reference to the same engine
  EngineHandle& operator=(const EngineHandle&) = default;

  Result<void> start_with_config(EngineConfig config);
  // The page the streaming server lets read its answers (default "vorsel://localhost", the
  // window's page); taken by the next start. A page served from elsewhere (the test harness)
  // names its own origin here.
  void set_page_origin(std::string origin);
  EngineStats stats() const;
  Result<std::string> get_stream_url(const std::string& file_id) const;

  Result<std::string> share_file(const std::string& path, const std::string& title);
  Result<std::vector<SearchEntry>> search(const std::string& query);
  Result<Manifest> manifest_get(const std::string& file_id);
  Result<void> download_to_path(const std::string& file_id, const std::string& dest_path);
  Result<std::string> prepare_preview(const std::string& file_id);

 private:
  std::shared_ptr<EngineState> state_;
};

}  // namespace vorsel
