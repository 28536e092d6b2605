/*
 * Builds the list of chunk ids to announce from the manifests and chunk files on disk, then sends
 * them to the DHT in paced batches from one detached coroutine. That coroutine first waits for a
 * seed, and scans the store only afterwards, so files stored during the wait are included. The
 * scan itself is plain blocking code without any DHT use. The coroutine and the seed waiters it
 * spawns share one strand.
 */
#include "engine/src/lib/service/stored_chunk_announcer.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/service/file_io.hpp"

namespace vorsel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using libp2p::PeerId;

namespace {

struct ManifestFile {
  // Read once before sorting, so the order stays consistent even if a manifest is touched
  // meanwhile.
  fs::file_time_type modified;
  fs::path path;
};

// The manifests folder's "<id>.json" regular files, newest first (ties by name).
std::vector<ManifestFile> manifests_newest_first(const fs::path& folder) {
  std::vector<ManifestFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // what was gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !check_id(p.stem().native())) continue;
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link to a manifest is skipped.
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    out.push_back({modified, p});
  }
  std::sort(out.begin(), out.end(), [](const ManifestFile& a, const ManifestFile& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path < b.path;
  });
  return out;
}

// All on one strand, so the waiters and the task share this without a lock.
struct SeedWait {
  explicit SeedWait(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool identified = false;
};

asio::awaitable<void> wait_for_seed(DhtClient dht, PeerId seed, std::chrono::seconds limit,
                                    std::shared_ptr<SeedWait> wait) {
  auto identified = co_await dht.wait_for_identify(std::move(seed), static_cast<std::uint64_t>(limit.count()));
  // The first seed identified sets the flag and ends the wait; later ones find it set and do
  // nothing.
  if (identified && !wait->identified) {
    wait->identified = true;
    wait->timer.cancel();
  }
}

asio::awaitable<void> wait_for_first_seed(const DhtClient& dht, const std::vector<PeerId>& seeds,
                                          std::chrono::seconds limit) {
  if (seeds.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership, because waiters for slower seeds can still be running after this function
  // has returned.
  auto wait = std::make_shared<SeedWait>(ex);
  wait->timer.expires_after(limit);
  for (const PeerId& seed : seeds) asio::co_spawn(ex, wait_for_seed(dht, seed, limit, wait), asio::detached);
  // Cancelling a timer wakes only a wait already begun, so a seed identified before this point
  // shows in the flag alone. Expiry and cancellation both simply let the announcements go on.
  if (!wait->identified) (void)co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> announce_stored_chunks(DhtClient dht, std::vector<PeerId> seeds, fs::path data_dir,
                                             std::size_t limit, StoredChunkAnnouncerConfig config) {
  co_await wait_for_first_seed(dht, seeds, config.seed_wait);
  const StoredChunks stored = stored_chunks_newest_first(data_dir, limit);
  if (stored.ids.empty()) co_return;
  const char* capped = stored.capped ? " (the most the start announces, leaving room for new shares)" : "";
  log::info(log::kEngine, fmt::format("[engine] announcing provider for {} stored chunks of {} files{}",
                                      stored.ids.size(), stored.files, capped));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < stored.ids.size(); ++i) {
    // With 40 ids and a batch of 16, the pauses fall before ids 16 and 32 (from 0). A batch of 0
    // turns pausing off, and testing it first keeps the modulo from dividing by zero.
    if (i > 0 && config.batch > 0 && i % config.batch == 0) {
      pause.expires_after(config.batch_pause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the run-time is shutting down
    }
    auto announced = co_await dht.announce_provider(stored.ids[i]);
    if (!announced) {
      // Every later announcement would meet the same refusal (the node's key limit, a closed loop).
      log::info(log::kEngine, fmt::format("[engine] provider announcements of stored chunks stopped after {} of {}: {}",
                                          i, stored.ids.size(), announced.error().message()));
      co_return;
    }
  }
  log::info(log::kEngine, fmt::format("[engine] announced provider for {} stored chunks", stored.ids.size()));
}

}  // namespace

StoredChunks stored_chunks_newest_first(const fs::path& data_dir, std::size_t limit) {
  StoredChunks out;
  std::set<std::string, std::less<>> taken;
  const fs::path chunks_dir = data_dir / "chunks";
  for (const ManifestFile& file : manifests_newest_first(data_dir / "manifests")) {
    auto bytes = read_file(file.path);
    if (!bytes) continue;
    auto manifest = manifest_from_json(libp2p::as_string(*bytes));
    if (!manifest) continue;
    bool gave = false;
    for (const std::string& id : manifest->chunks) {
      // The id is checked before it becomes part of a path. An id already taken from a newer file
      // is not listed again.
      if (taken.contains(id) || !check_id(id) || !path_exists(chunks_dir / (id + ".bin"))) continue;
      // Tested only once another stored chunk has turned up: with a limit of 3 and exactly 3
      // stored chunks, capped stays false.
      if (out.ids.size() == limit) {
        out.capped = true;
        out.files += gave ? 1 : 0;
        return out;
      }
      taken.insert(id);
      out.ids.push_back(id);
      gave = true;
    }
    // A file whose stored chunks were all taken by newer files is not counted.
    out.files += gave ? 1 : 0;
  }
  return out;
}

void spawn_stored_chunk_announcer(EngineRuntime& runtime, DhtClient dht, std::vector<PeerId> seeds, fs::path data_dir,
                                  std::size_t limit, StoredChunkAnnouncerConfig config) {
  // The strand becomes the coroutine's executor, which wait_for_first_seed passes on to its
  // waiters; this is what lets them share SeedWait without a lock.
  asio::co_spawn(asio::make_strand(runtime.context()),
                 announce_stored_chunks(std::move(dht), std::move(seeds), std::move(data_dir), limit, config),
                 asio::detached);
}

}  // namespace vorsel
