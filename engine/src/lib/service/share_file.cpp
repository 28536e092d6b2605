// EngineHandle::share_file: chunks, manifest, local index, then the network records.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// The chunk side of a share, on a thread of its own: each piece's digest (its chunk id) and
// its chunk file, in the order the pieces were read. After a failed write it writes nothing
// more. Pieces come in buffers of a small pool that go back to the reader once used.
class ChunkWriter {
 public:
  explicit ChunkWriter(fs::path chunks_dir, std::size_t buffers) : chunks_dir_(std::move(chunks_dir)) {
    for (std::size_t i = 0; i < buffers; ++i) free_.push_back(std::vector<std::uint8_t>(kChunkSize));
    thread_ = std::thread([this] { run(); });
  }
  ~ChunkWriter() { finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // A buffer to read the next piece into; waits while every buffer is in use.
  std::vector<std::uint8_t> buffer() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    std::vector<std::uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give_back(std::vector<std::uint8_t> b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
    changed_.notify_all();
  }
  // The piece's first `n` bytes are its chunk.
  void write(std::vector<std::uint8_t> b, std::size_t n) {
    std::lock_guard lock(mu_);
    pieces_.push_back({std::move(b), n});
    changed_.notify_all();
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }
  // Waits for every piece handed over; the chunk ids in order, or the first write's error.
  Result<std::vector<std::string>> finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (error_) return std::unexpected(*error_);
    return std::move(ids_);
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t n = 0;
  };

  void run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
        if (pieces_.empty()) return;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      if (!failed()) {
        const std::span<const std::uint8_t> bytes(piece.bytes.data(), piece.n);
        std::string id = blake3::digest_hex(bytes);
        const fs::path chunk_file = chunks_dir_ / (id + ".bin");
        Result<void> written;
        if (!path_exists(chunk_file)) written = write_file_atomic(chunk_file, bytes);
        std::lock_guard lock(mu_);
        if (written) ids_.push_back(std::move(id));
        else error_ = std::move(written).error();
      }
      give_back(std::move(piece.bytes));
    }
  }

  fs::path chunks_dir_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::deque<Piece> pieces_;
  bool closed_ = false;
  std::vector<std::string> ids_;
  std::optional<Error> error_;
  std::thread thread_;
};

// One pass: the whole-file digest and every chunk, each chunk file written once. A file of
// a single short piece is that piece, so its digest is the file id and it is hashed once;
// every other piece is hashed twice, as its own tree and inside the file's (the digest of
// a piece depends on where the piece sits in the file, so one pass cannot yield both). The
// file's digest and the reading run here, the chunks' digests and files on the writer's
// thread beside them; the outcome, and which failure comes first, are those of taking each
// piece wholly before the next. The pass ends with the check that the file did not change
// while it was read, and closes it.
Result<ChunkedFile> store_chunks(ShareSource file, const fs::path& chunks_dir) {
  ChunkedFile out;
  blake3::Hasher whole;
  bool only_piece = false;
  bool first = true;
  ChunkWriter writer(chunks_dir, 4);
  std::optional<Error> read_error;
  while (!writer.failed()) {
    std::vector<std::uint8_t> piece = writer.buffer();
    auto n = file.read(piece);
    if (!n) {
      read_error = std::move(n).error();
      writer.give_back(std::move(piece));
      break;
    }
    if (*n == 0) {
      writer.give_back(std::move(piece));
      break;
    }
    only_piece = first && *n < piece.size();
    first = false;
    if (!only_piece) whole.update(std::span<const std::uint8_t>(piece.data(), *n));
    writer.write(std::move(piece), *n);
  }
  // A write that failed came before the read that failed after it.
  LIBP2P_TRY(out.chunks, writer.finish());
  if (read_error) return std::unexpected(std::move(*read_error));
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
