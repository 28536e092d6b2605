// EngineHandle::download_to_path: every chunk from the store, providers or gossip, verified,
// assembled beside the destination (download_window, as one task on the engine's run-time)
// and renamed into place.

#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>

#include "engine/src/chunk_protocol/checked_peer_steps.hpp"
#include "engine/src/chunk_protocol/chunk_retry.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/engine_handle.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/lib/service/download_window.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/lib/service/publish_rules.hpp"

namespace vorsel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kProviderAttempts = 5;
constexpr auto kGossipWait = 30s;
// Chunks under way at once: 4 MiB of answers, half of what a provider lets one connection
// have waiting, so a download leaves room for a stream's read-ahead from the same peer.
constexpr std::size_t kDownloadWindow = 16;

// The download's roads through this node: providers by the chunk protocol, then gossip.
class NodeRoads final : public DownloadRoads {
 public:
  NodeRoads(DhtClient dht, std::shared_ptr<ChunkWaiters> waiters, std::string peer_id)
      : dht_(dht), waiters_(std::move(waiters)), peer_id_(std::move(peer_id)), node_(std::move(dht)) {}

  boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id) override {
    co_return co_await dht_.find_providers(std::move(chunk_id));
  }
  boost::asio::awaitable<Result<libp2p::Bytes>> ask_provider(libp2p::PeerId peer, std::string chunk_id) override {
    CheckedPeerSteps steps(node_, checked_);
    // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
    ChunkRequest request{std::move(chunk_id)};
    auto bytes = co_await request_chunk_with_retry(steps, std::move(peer), std::move(request), kProviderAttempts);
    co_return bytes;
  }
  boost::asio::awaitable<Result<libp2p::Bytes>> ask_gossip(std::string chunk_id) override {
    const std::chrono::milliseconds wait = kGossipWait;
    auto bytes = co_await waiters_->fetch_over_gossip(dht_, peer_id_, std::move(chunk_id), wait);
    co_return bytes;
  }

 private:
  DhtClient dht_;
  std::shared_ptr<ChunkWaiters> waiters_;
  std::string peer_id_;
  ClientRequestSteps<DhtClient> node_;
  CheckedPeers checked_;
};

struct Fetcher {
  fs::path data_dir;
  fs::path chunks_dir;
  DhtClient dht;
  std::shared_ptr<EngineRuntime> rt;
  std::shared_ptr<ChunkWaiters> waiters;
  std::string peer_id;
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
  NodeRoads roads(fetch.dht, fetch.waiters, fetch.peer_id);
  DownloadJob job{manifest.chunks, fetch.chunks_dir, &out, manifest.chunk_size};
  auto assembled = fetch.rt->block_on(
      download_window(std::move(job), roads, DownloadWindowConfig{.window = kDownloadWindow}));
  if (!assembled) return std::unexpected(std::move(assembled).error());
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
  const std::string& digest = assembled->digest_hex;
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
