// EngineHandle::share_file: chunks, manifest, local index, then the network records.

#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/gossip/announcement_rules.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/service/mime_table.hpp"
#include "engine/src/lib/service/publish_rules.hpp"
#include "engine/src/lib/service/share_records.hpp"
#include "engine/src/lib/service/share_source.hpp"
#include "engine/src/lib/wire_messages.hpp"

namespace vorsel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPutAttempts = 3;
constexpr auto kManifestPutPause = 300ms;

libp2p::Bytes text_bytes(std::string_view s) { return libp2p::Bytes(s.begin(), s.end()); }

struct ChunkedFile {
  std::string file_id;
  std::vector<std::string> chunks;
};

// One pass: the whole-file digest and every chunk, each chunk file written once. A file of
// a single short piece is that piece, so its digest is the file id and it is hashed once;
// every other piece is hashed twice, as its own tree and inside the file's (the digest of
// a piece depends on where the piece sits in the file, so one pass cannot yield both).
// The pass ends with the check that the file did not change while it was read, and closes it.
Result<ChunkedFile> store_chunks(ShareSource file, const fs::path& chunks_dir) {
  ChunkedFile out;
  blake3::Hasher whole;
  std::vector<std::uint8_t> piece(kChunkSize);
  bool only_piece = false;
  for (;;) {
    LIBP2P_TRY(const std::size_t n, file.read(piece));
    if (n == 0) break;
    const std::span<const std::uint8_t> bytes(piece.data(), n);
    only_piece = out.chunks.empty() && n < piece.size();
    if (!only_piece) whole.update(bytes);
    std::string id = blake3::digest_hex(bytes);
    const fs::path chunk_file = chunks_dir / (id + ".bin");
    if (!path_exists(chunk_file)) LIBP2P_CHECK(write_file_atomic(chunk_file, bytes));
    out.chunks.push_back(std::move(id));
  }
  LIBP2P_CHECK(file.confirm_unchanged());
  out.file_id = only_piece ? out.chunks.front() : whole.finalize_hex();
  return out;
}

}  // namespace

Result<std::string> EngineHandle::share_file(const std::string& path, const std::string& title) {
  fs::path data_dir;
  std::uint64_t quota = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->started) return fail("engine not started");
    LIBP2P_CHECK(refuse_runtime_thread(*state_));
    if (!state_->data_dir) return fail("missing data_dir");
    data_dir = *state_->data_dir;
    quota = state_->quota_bytes;
  }

  // Every peer drops the announcement of a longer title (and may come to distrust us for
  // sending it): such a share would succeed here and be found nowhere else.
  if (!check_announced_title(title))
    return fail(fmt::format("title too long: {} bytes (max {} bytes, the longest title peers accept)", title.size(),
                            kMaxAnnouncedTitleBytes));

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("file does not exist");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxShareSize)
    return fail(fmt::format("file too large: {} bytes (max 10737418240 bytes / 10 GB)", size));
  const std::string mime(mime_for_path(path));

  LIBP2P_TRY(ShareSource file, ShareSource::open(path, st));

  const std::uint64_t used = storage_in_use(data_dir);
  if (used + size > quota)
    return fail(fmt::format("quota exceeded: used={} + file={} > quota={}", used, size, quota));
  // The node's record store refuses large values: a file whose manifest could never be
  // published is refused before its chunks take space in the store.
  const std::size_t record_size = manifest_record_size(title, mime, size);
  if (record_size >= kMaxRecordValueBytes)
    return fail(fmt::format("file has too many chunks to publish: its manifest record would be {} bytes, "
                            "the DHT stores records under {} bytes",
                            record_size, kMaxRecordValueBytes));

  LIBP2P_TRY(ChunkedFile chunked, store_chunks(std::move(file), data_dir / "chunks"));

  Manifest manifest;
  manifest.file_id = chunked.file_id;
  manifest.title = title;
  manifest.mime = mime;
  manifest.original_size = size;
  manifest.chunk_size = kChunkSize;
  manifest.chunks = std::move(chunked.chunks);
  LIBP2P_CHECK(write_file_atomic(data_dir / "manifests" / (manifest.file_id + ".json"),
                                 text_bytes(manifest_to_json_pretty(manifest))));

  const SearchEntry entry{manifest.file_id, manifest.title, manifest.mime, manifest.original_size};
  LIBP2P_CHECK(index_add(data_dir / "index", entry));

  DhtClient dht;
  std::shared_ptr<EngineRuntime> rt;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->dht) return fail("dht client not started");
    if (!state_->runtime) return fail("runtime not started");
    dht = *state_->dht;
    rt = state_->runtime;
  }

  const NetworkEvent announcement = FileShared{entry};
  (void)rt->block_on(dht.pubsub_publish(std::string(kTopicFiles), text_bytes(network_event_to_json(announcement))));

  const std::string manifest_key = "manifest:" + manifest.file_id;
  const libp2p::Bytes manifest_value = text_bytes(manifest_to_json_compact(manifest));
  std::optional<Error> last_error;
  for (int n = 1; n <= kPutAttempts; ++n) {
    auto put = rt->block_on(dht.put(manifest_key, manifest_value));
    if (put) {
      log::info(log::kEngine, fmt::format("manifest published to DHT (attempt {})", n));
      last_error.reset();
      break;
    }
    log::warn(log::kEngine, fmt::format("DHT put(manifest) failed (attempt {}): {}", n, put.error().message()));
    last_error = std::move(put).error();
    std::this_thread::sleep_for(kManifestPutPause);
  }
  if (last_error) {
    if (!put_failed_for_want_of_peers(last_error->full()))
      return fail(fmt::format("failed to publish manifest to DHT after 3 attempts: {}", last_error->message()));
    log::warn(log::kEngine,
              fmt::format("manifest NOT published to DHT (no peers) - file stored locally only: {}", manifest.file_id));
  }

  log::info(log::kEngine, fmt::format("[engine] announcing provider for {} chunks", manifest.chunks.size()));
  // Announcements and keyword records run together, a bounded number at a time.
  (void)rt->block_on(publish_share_records(dht, std::move(manifest.chunks), tokenize(title), entry));

  return manifest.file_id;
}

}  // namespace vorsel
