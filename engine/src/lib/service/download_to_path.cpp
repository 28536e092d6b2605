// EngineHandle::download_to_path: every chunk from the store, providers or gossip, verified,
// assembled beside the destination and renamed into place.

#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/env_overrides.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/service/publish_rules.hpp"

namespace vorsel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxProvidersAsked = 3;
constexpr std::uint32_t kProviderAttempts = 5;
constexpr int kGossipAttempts = 5;
constexpr auto kGossipWait = 30s;
constexpr auto kGossipPause = 500ms;

struct Fetcher {
  fs::path data_dir;
  fs::path chunks_dir;
  DhtClient dht;
  std::shared_ptr<EngineRuntime> rt;
  std::shared_ptr<ChunkWaiters> waiters;
  std::string peer_id;

  Result<libp2p::Bytes> from_providers(const std::string& id, std::size_t i, std::size_t n) {
    auto found = rt->block_on(dht.find_providers(id));
    std::vector<libp2p::PeerId> providers;
    if (found) providers = std::move(*found);
    if (!providers.empty())
      log::info(log::kEngine, fmt::format("[download] chunk {}/{} has {} provider(s), trying direct request", i, n,
                                          providers.size()));
    if (providers.size() > kMaxProvidersAsked) providers.erase(providers.begin() + kMaxProvidersAsked, providers.end());
    for (const libp2p::PeerId& peer : providers) {
      const std::string peer_text = peer.to_string();
      ChunkRequest request{id};
      auto bytes = rt->block_on(dht.request_chunk_with_retry(peer, std::move(request), kProviderAttempts));
      if (!bytes) {
        log::debug(log::kEngine,
                   fmt::format("[download] chunk {}/{} request to {} failed: {}", i, n, peer_text, bytes.error().message()));
        continue;
      }
      const std::string digest = blake3::digest_hex(*bytes);
      if (digest != id) {
        log::warn(log::kEngine, fmt::format("[download] chunk {}/{} from {} has invalid hash: expected {} got {}", i, n,
                                            peer_text, id, digest));
        continue;
      }
      log::info(log::kEngine, fmt::format("[download] chunk {}/{} received from {} ({} bytes, hash verified)", i, n,
                                          peer_text, bytes->size()));
      (void)write_file_atomic(chunks_dir / (id + ".bin"), *bytes);
      return std::move(*bytes);
    }
    return fail("no provider delivered");
  }

  Result<libp2p::Bytes> over_gossip(const std::string& id, std::size_t i, std::size_t n) {
    log::info(log::kEngine, fmt::format("[download] chunk {}/{} falling back to gossipsub broadcast", i, n));
    std::optional<Error> last;
    for (int a = 1; a <= kGossipAttempts; ++a) {
      auto bytes = rt->block_on(waiters->fetch_over_gossip(dht, peer_id, id, kGossipWait));
      if (!bytes) {
        log::warn(log::kEngine,
                  fmt::format("[download] chunk {}/{} gossipsub attempt {}/5: {}", i, n, a, bytes.error().message()));
        last = std::move(bytes).error();
        std::this_thread::sleep_for(kGossipPause);
        continue;
      }
      const std::string digest = blake3::digest_hex(*bytes);
      if (digest != id) {
        log::warn(log::kEngine, fmt::format("[download] chunk {}/{} via gossipsub has invalid hash: expected {} got {}",
                                            i, n, id, digest));
        last = Error(libp2p::Errc::failed, "hash mismatch");
        std::this_thread::sleep_for(kGossipPause);
        continue;
      }
      const fs::path file = chunks_dir / (id + ".bin");
      if (!path_exists(file)) (void)write_file_atomic(file, *bytes);
      log::debug(log::kEngine,
                 fmt::format("[download] chunk {}/{} fetched via gossipsub (attempt {}, hash verified)", i, n, a));
      return std::move(*bytes);
    }
    return std::unexpected(std::move(*last));
  }

  Result<libp2p::Bytes> obtain(const std::string& id, std::size_t i, std::size_t n) {
    const bool forced = force_remote_chunks(read_process_env("FORCE_REMOTE_CHUNKS"));
    if (!forced) {
      const fs::path file = chunks_dir / (id + ".bin");
      if (path_exists(file)) {
        auto bytes = read_whole_file(file);
        if (!bytes) return std::unexpected(std::move(bytes).error().context("failed to read cached chunk"));
        return bytes;
      }
    }
    if (auto bytes = from_providers(id, i, n)) return bytes;
    return over_gossip(id, i, n);
  }
};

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
    fetch.chunks_dir = *s.data_dir / "chunks";
    fetch.dht = *s.dht;
    fetch.rt = s.runtime;
    fetch.waiters = s.waiters;
    fetch.peer_id = *s.peer_id;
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
  LIBP2P_TRY(PosixFile out, PosixFile::create_truncate(temp));

  const std::size_t n = manifest.chunks.size();
  log::info(log::kEngine, fmt::format("[download] starting {} chunks for {}", n, file_id));
  blake3::Hasher whole;
  for (std::size_t i = 1; i <= n; ++i) {
    auto bytes = fetch.obtain(manifest.chunks[i - 1], i, n);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("failed to fetch chunk {}/{}", i, n)));
    LIBP2P_CHECK(out.write_all(*bytes));
    whole.update(*bytes);
  }
  LIBP2P_CHECK(out.sync());
  LIBP2P_CHECK(out.close());

  struct stat st;
  if (::stat(temp.c_str(), &st) != 0)
    return std::unexpected(Error(libp2p::Errc::io, os_error_text(errno)).context("failed to stat downloaded file " + temp));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != manifest.original_size) {
    ::unlink(temp.c_str());
    (void)drop_refuted_manifest(fetch.data_dir, manifest, file_id);
    return fail(fmt::format("downloaded file size mismatch: expected {} bytes, got {} bytes", manifest.original_size, size));
  }
  log::debug(log::kEngine, fmt::format("[download] file size validated: {} bytes", size));

  // Chunks are verified one by one; this also proves the manifest lists the right ones.
  const std::string digest = whole.finalize_hex();
  if (!same_hex_id(digest, file_id)) {
    ::unlink(temp.c_str());
    // Every chunk fetched was its id's, so the chunk list lied (or a stored chunk is damaged):
    // the next attempt must ask the network again and fetch damaged chunks anew.
    const std::size_t dropped = drop_refuted_manifest(fetch.data_dir, manifest, file_id);
    log::warn(log::kEngine, fmt::format("[download] manifest of {} does not describe its file; fetched copy and {} "
                                        "damaged chunk(s) dropped", file_id, dropped));
    return fail(fmt::format("downloaded file hash mismatch: expected {} got {}", file_id, digest));
  }
  if (auto kept = keep_verified_manifest(fetch.data_dir, manifest, file_id); !kept)
    log::debug(log::kEngine, fmt::format("[engine] failed to cache manifest locally: {}", kept.error().message()));

  std::error_code ec;
  fs::rename(temp, dest, ec);
  if (ec)
    return std::unexpected(
        Error(libp2p::Errc::io, os_error_text(ec)).context(fmt::format("failed to rename {} to {}", temp, dest_path)));
  log::info(log::kEngine, fmt::format("[download] complete: {} -> {}", file_id, dest_path));
  return {};
}

}  // namespace vorsel
