// EngineHandle::prepare_preview: a complete copy in downloads/, named after title and id.

#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/service/mime_table.hpp"
#include "engine/src/lib/service/preview_name.hpp"

namespace vorsel {

Result<std::string> EngineHandle::prepare_preview(const std::string& file_id) {
  std::filesystem::path data_dir;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->started) return fail("engine not started");
    LIBP2P_CHECK(refuse_runtime_thread(*state_));
    if (!state_->data_dir) return fail("missing data_dir");
    data_dir = *state_->data_dir;
  }
  LIBP2P_TRY(const Manifest manifest, manifest_get(file_id));
  const std::filesystem::path path =
      data_dir / "downloads" / preview_file_name(manifest.title, file_id, extension_for_mime(manifest.mime));
  // A copy is only ever put at its final name once complete.
  if (path_exists(path)) return path.string();
  LIBP2P_CHECK(download_to_path(file_id, path.string()));
  return path.string();
}

}  // namespace vorsel
