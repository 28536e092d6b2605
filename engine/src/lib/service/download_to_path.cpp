// EngineHandle::download_to_path: every chunk from the store, providers or gossip, verified,
// assembled beside the destination (download_window, as one task on the engine's run-time)
// and renamed into place.

#include <sys/stat.h>

#include <chrono>
#include <span>
#include <vector>
#include <fmt/format.h>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/download_window.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/streaming/chunk_road.hpp"
#include "engine/src/streaming/node_network.hpp"

namespace vorsel {

namespace fs = std::filesystem;

namespace {

// Chunks under way at once: 4 MiB of answers, half of what a provider lets one connection
// have waiting, so a download leaves room for a stream's read-ahead from the same peer.
// Measured against 8, 32 and 64 (bench.download, download_window): 8 takes about 1.4x the
// time from one provider and from three, 32 and 64 are no faster.
constexpr std::size_t kDownloadWindow = 16;

struct Fetcher {
  fs::path data_dir;
  DhtClient dht;
  std::shared_ptr<EngineRuntime> rt;
  std::shared_ptr<ChunkWaiters> waiters;
  std::string peer_id;
  std::size_t window = kDownloadWindow;
  std::chrono::milliseconds gossip_wait{0};  // 0: the download's default
};

// The digest of what the file holds, read back from the device's view of it.
Result<std::string> digest_on_disk(const PosixFile& file) {
  blake3::Hasher whole;
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t at = 0;;) {
    LIBP2P_TRY(const std::size_t n, file.read_full_at(buf, at));
    whole.update(std::span(buf.data(), n));
    at += n;
    if (n < buf.size()) break;
  }
  return whole.finalize_hex();
}

}  // namespace

Result<void> EngineHandle::download_to_path(const std::string& file_id, const std::string& dest_path) {
  Fetcher fetch;
  {
    std::lock_guard lock(state_->mu);
    const EngineState& s = *state_;
    if (!s.started) return fail("engine not started");
    LIBP2P_CHECK(refuse_runtime_thread(s));
    if (!s.data_dir) return fail("missing data_dir");
    if (!s.dht) return fail("dht not started");
    if (!s.runtime) return fail("runtime not started");
    if (!s.waiters) return fail("waiters not started");
    if (!s.peer_id) return fail("missing peer_id");
    fetch.data_dir = *s.data_dir;
    fetch.dht = *s.dht;
    fetch.rt = s.runtime;
    fetch.waiters = s.waiters;
    fetch.peer_id = *s.peer_id;
    if (s.download_window > 0) fetch.window = s.download_window;
    fetch.gossip_wait = std::chrono::milliseconds(s.download_gossip_wait_ms);
  }

  LIBP2P_TRY(const Manifest manifest, manifest_get(file_id));
  for (const std::string& id : manifest.chunks) LIBP2P_CHECK(check_id(id));

  const fs::path dest(dest_path);
  if (const fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec));
  }
  const std::string temp = dest_path + ".download";
  // The temporary file is this download's alone: a second download to the same destination
  // fails at once and changes nothing of it, nor of the destination.
  auto owned = PosixFile::create_owned(temp);
  if (!owned) {
    if (owned.error().is(libp2p::Errc::limit_reached))
      return fail("another download to " + dest_path + " is under way");
    return std::unexpected(std::move(owned).error());
  }
  PosixFile out = std::move(*owned);

  const std::size_t n = manifest.chunks.size();
  log::info(log::kEngine, fmt::format("[download] starting {} chunks for {}", n, file_id));
  streaming::NodeNetwork network(fetch.dht, fetch.waiters, fetch.peer_id);
  const std::shared_ptr<streaming::ChunkRoad> road = streaming::ChunkRoad::for_store(fetch.data_dir);
  DownloadJob job{&manifest, file_id, fetch.data_dir, &out};
  DownloadWindowConfig window{.window = fetch.window};
  if (fetch.gossip_wait.count() > 0) window.limits.gossip_wait = fetch.gossip_wait;
  auto assembled = fetch.rt->block_on(download_window(std::move(job), network, *road, window));
  if (!assembled) return std::unexpected(std::move(assembled).error());
  LIBP2P_CHECK(out.sync());

  auto st = out.metadata();
  if (!st)
    return std::unexpected(Error(libp2p::Errc::io, st.error().message()).context("failed to stat downloaded file " + temp));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size != manifest.original_size) {
    ::unlink(temp.c_str());
    return fail(fmt::format("downloaded file size mismatch: expected {} bytes, got {} bytes", manifest.original_size, size));
  }
  log::debug(log::kEngine, fmt::format("[download] file size validated: {} bytes", size));

  // Every chunk was verified at its place; the whole file's digest shows whether the chunk
  // list is the file's (else the manifest is refuted and dropped, so the next attempt asks
  // the network again and fetches damaged chunks anew).
  const std::string& digest = assembled->digest_hex;
  const Settled settled = settle_whole_file(fetch.data_dir, manifest, file_id, digest);
  if (!settled.matched) {
    ::unlink(temp.c_str());
    log::warn(log::kEngine, fmt::format("[download] manifest of {} does not describe its file; {} and {} "
                                        "damaged chunk(s) dropped", file_id,
                                        settled.manifest_dropped ? "manifest" : "no manifest", settled.damaged_chunks));
    return fail(fmt::format("downloaded file hash mismatch: expected {} got {}", file_id, digest));
  }
  // Success is what the file holds, not what passed through memory.
  LIBP2P_TRY(const std::string on_disk, digest_on_disk(out));
  if (!same_id(on_disk, file_id)) {
    ::unlink(temp.c_str());
    return fail(fmt::format("downloaded file {} does not hold the verified bytes: expected {} got {}", temp,
                            file_id, on_disk));
  }

  // Renamed while still held, so no other download can take the name in between.
  std::error_code ec;
  fs::rename(temp, dest, ec);
  if (ec)
    return std::unexpected(
        Error(libp2p::Errc::io, os_error_text(ec)).context(fmt::format("failed to rename {} to {}", temp, dest_path)));
  LIBP2P_CHECK(out.close());
  log::info(log::kEngine, fmt::format("[download] complete: {} -> {}", file_id, dest_path));
  return {};
}

}  // namespace vorsel
