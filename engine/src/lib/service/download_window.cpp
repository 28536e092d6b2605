#include "engine/src/lib/service/download_window.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/service/env_overrides.hpp"

namespace vorsel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using libp2p::PeerId;

namespace {

// Closed once, to wake everyone who waits on it.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A chunk whose expected place lies past this is left for the in-order writer: no real chunk
// size comes near it, and offsets computed from it cannot overflow.
constexpr std::uint64_t kLargestPlacedChunkSize = 64ull << 20;

// The providers known for the file, shared by the chunks under way. A provider that fails a
// chunk leaves the list until a lookup names it again.
class ProviderBook {
 public:
  explicit ProviderBook(std::size_t wanted) : wanted_(wanted) {}

  // The known providers; when none are known (or one failed since the last lookup), a lookup
  // with this chunk's id. Chunks that need a lookup while one is running take its answer.
  awaitable<std::vector<PeerId>> current(DownloadRoads& roads, const std::string& chunk_id) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Lookup> theirs, mine;
    {
      std::lock_guard lock(mutex_);
      if (fresh_) co_return list_;
      theirs = running_;
      if (!theirs) running_ = mine = std::make_shared<Lookup>(ex);
    }
    if (theirs) {
      (void)co_await theirs->done.async_receive(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mutex_);
      co_return theirs->found;
    }
    // Whatever ends this lookup (also its being called off), its waiters are let go.
    struct Finish {
      ProviderBook& book;
      std::shared_ptr<Lookup> mine;
      ~Finish() {
        {
          std::lock_guard lock(book.mutex_);
          book.running_.reset();
        }
        mine->done.close();
      }
    } finish{*this, mine};
    auto found = co_await roads.find_providers(chunk_id);
    std::lock_guard lock(mutex_);
    // An error counts as nobody found. A lookup ends with the first providers it hears of,
    // so the answers of a few are merged until enough providers are known to spread over.
    if (found)
      for (PeerId& p : *found)
        if (std::find(list_.begin(), list_.end(), p) == list_.end()) list_.push_back(std::move(p));
    ++lookups_;
    fresh_ = !list_.empty() && (list_.size() >= wanted_ || lookups_ >= kLookupsToFill);
    mine->found = list_;
    co_return list_;
  }

  // The first `max` of `list`, those with the fewest requests under way first.
  std::vector<PeerId> order_for_chunk(std::vector<PeerId> list, std::size_t max) const {
    if (list.size() > max) list.erase(list.begin() + static_cast<std::ptrdiff_t>(max), list.end());
    std::lock_guard lock(mutex_);
    std::stable_sort(list.begin(), list.end(), [&](const PeerId& a, const PeerId& b) { return load(a) < load(b); });
    return list;
  }

  // A provider that failed a chunk leaves the list, and the next chunk looks the file up again.
  void failed(const PeerId& peer) {
    std::lock_guard lock(mutex_);
    std::erase(list_, peer);
    fresh_ = false;
    lookups_ = 0;
  }

  // Counts a request under way to `peer` while it lives.
  class Asking {
   public:
    Asking(ProviderBook& book, PeerId peer) : book_(book), peer_(std::move(peer)) {
      std::lock_guard lock(book_.mutex_);
      ++book_.asking_[peer_];
    }
    ~Asking() {
      std::lock_guard lock(book_.mutex_);
      if (auto it = book_.asking_.find(peer_); it != book_.asking_.end() && --it->second == 0) book_.asking_.erase(it);
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

   private:
    ProviderBook& book_;
    PeerId peer_;
  };

 private:
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : done(std::move(ex), 1) {}
    Signal done;
    std::vector<PeerId> found;  // under the book's mutex
  };

  std::size_t load(const PeerId& p) const {
    auto it = asking_.find(p);
    return it == asking_.end() ? 0 : it->second;
  }

  static constexpr int kLookupsToFill = 3;

  mutable std::mutex mutex_;
  const std::size_t wanted_;
  std::vector<PeerId> list_;
  bool fresh_ = false;
  int lookups_ = 0;  // since the last failure
  std::shared_ptr<Lookup> running_;
  std::map<PeerId, std::size_t> asking_;
};

// What became of one chunk.
struct ChunkOutcome {
  std::size_t index = 0;
  Result<libp2p::Bytes> bytes = fail("called off");  // an error is the download's, as it stands
  bool placed = false;  // written at index * chunk_size
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkOutcome)>;

// One download, shared by its chunks.
struct Run {
  Run(DownloadJob j, DownloadRoads& r, DownloadWindowConfig c, asio::any_io_executor ex)
      : job(std::move(j)),
        roads(r),
        config(c),
        book(c.max_providers_asked),
        stop(ex, 1),
        outcomes(ex, std::max<std::size_t>(c.window, 1)) {}

  DownloadJob job;
  DownloadRoads& roads;
  DownloadWindowConfig config;
  ProviderBook book;
  // Chunks write at their expected places under a shared lock; the in-order writer takes it
  // alone once a chunk turned out not to fit its place, after which only it writes.
  std::shared_mutex placement;
  bool displaced = false;
  Signal stop;  // closed when the chunks still under way are called off
  OutcomeChannel outcomes;

  std::size_t count() const { return job.chunk_ids.size(); }

  ChunkOutcome failed(std::size_t i, Error e) const {
    ChunkOutcome out;
    out.index = i;
    out.bytes = std::unexpected(std::move(e).context(fmt::format("failed to fetch chunk {}/{}", i + 1, count())));
    return out;
  }

  // The chunk at its expected place, when it fits there.
  ChunkOutcome place(std::size_t i, libp2p::Bytes bytes) {
    ChunkOutcome out;
    out.index = i;
    const std::uint64_t size = job.chunk_size;
    const bool fits = size > 0 && size <= kLargestPlacedChunkSize && (bytes.size() == size || i + 1 == count());
    if (fits) {
      std::shared_lock lock(placement);
      if (!displaced) {
        auto written = job.out->write_all_at(bytes, i * size);
        if (!written) {
          out.bytes = std::unexpected(std::move(written).error());
          return out;
        }
        out.placed = true;
      }
    }
    out.bytes = std::move(bytes);
    return out;
  }
};

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<std::optional<libp2p::Bytes>> from_providers(Run& run, const std::string& id, std::size_t i) {
  const std::size_t n = run.count();
  const std::vector<PeerId> providers = co_await run.book.current(run.roads, id);
  if (!providers.empty())
    log::info(log::kEngine, fmt::format("[download] chunk {}/{} has {} provider(s), trying direct request", i, n,
                                        providers.size()));
  for (const PeerId& peer : run.book.order_for_chunk(providers, run.config.max_providers_asked)) {
    const std::string peer_text = peer.to_string();
    Result<libp2p::Bytes> bytes = fail("not asked");
    {
      ProviderBook::Asking asking(run.book, peer);
      bytes = co_await run.roads.ask_provider(peer, id);
    }
    if (!bytes) {
      log::debug(log::kEngine,
                 fmt::format("[download] chunk {}/{} request to {} failed: {}", i, n, peer_text, bytes.error().message()));
      run.book.failed(peer);
      continue;
    }
    const std::string digest = blake3::digest_hex(*bytes);
    if (digest != id) {
      log::warn(log::kEngine, fmt::format("[download] chunk {}/{} from {} has invalid hash: expected {} got {}", i, n,
                                          peer_text, id, digest));
      run.book.failed(peer);
      continue;
    }
    log::info(log::kEngine, fmt::format("[download] chunk {}/{} received from {} ({} bytes, hash verified)", i, n,
                                        peer_text, bytes->size()));
    (void)write_file_atomic(run.job.chunks_dir / (id + ".bin"), *bytes);
    co_return std::move(*bytes);
  }
  co_return std::nullopt;
}

awaitable<Result<libp2p::Bytes>> over_gossip(Run& run, const std::string& id, std::size_t i) {
  const std::size_t n = run.count();
  const int attempts = run.config.gossip_attempts;
  log::info(log::kEngine, fmt::format("[download] chunk {}/{} falling back to gossipsub broadcast", i, n));
  std::optional<Error> last;
  for (int a = 1; a <= attempts; ++a) {
    auto bytes = co_await run.roads.ask_gossip(id);
    if (!bytes) {
      log::warn(log::kEngine, fmt::format("[download] chunk {}/{} gossipsub attempt {}/{}: {}", i, n, a, attempts,
                                          bytes.error().message()));
      last = std::move(bytes).error();
      co_await pause(run.config.gossip_pause);
      continue;
    }
    const std::string digest = blake3::digest_hex(*bytes);
    if (digest != id) {
      log::warn(log::kEngine, fmt::format("[download] chunk {}/{} via gossipsub has invalid hash: expected {} got {}",
                                          i, n, id, digest));
      last = Error(libp2p::Errc::failed, "hash mismatch");
      co_await pause(run.config.gossip_pause);
      continue;
    }
    const fs::path file = run.job.chunks_dir / (id + ".bin");
    if (!path_exists(file)) (void)write_file_atomic(file, *bytes);
    log::debug(log::kEngine,
               fmt::format("[download] chunk {}/{} fetched via gossipsub (attempt {}, hash verified)", i, n, a));
    co_return std::move(*bytes);
  }
  if (!last) last = Error(libp2p::Errc::failed, "no gossip attempt made");
  co_return std::unexpected(std::move(*last));
}

// One chunk through its roads in their order: the store, the providers, gossip.
awaitable<ChunkOutcome> obtain(Run& run, std::size_t index) {
  const std::string& id = run.job.chunk_ids[index];
  const std::size_t i = index + 1;
  if (!force_remote_chunks(read_process_env("FORCE_REMOTE_CHUNKS"))) {
    const fs::path file = run.job.chunks_dir / (id + ".bin");
    if (path_exists(file)) {
      auto bytes = read_whole_file(file);
      if (!bytes) co_return run.failed(index, std::move(bytes).error().context("failed to read cached chunk"));
      co_return run.place(index, std::move(*bytes));
    }
  }
  if (auto bytes = co_await from_providers(run, id, i)) co_return run.place(index, std::move(*bytes));
  auto bytes = co_await over_gossip(run, id, i);
  if (!bytes) co_return run.failed(index, std::move(bytes).error());
  co_return run.place(index, std::move(*bytes));
}

// As obtain(), with a failure (other than being called off) as the chunk's error: the race
// below waits for a branch that succeeds, and the call-off only comes after an outcome.
awaitable<ChunkOutcome> obtain_or_fail(Run& run, std::size_t index) {
  std::string what;
  try {
    co_return co_await obtain(run, index);
  } catch (const std::exception& e) {
    what = e.what();
  }
  ChunkOutcome out;
  out.index = index;
  out.bytes = fail(fmt::format("chunk {}/{} task failed: {}", index + 1, run.count(), what));
  co_return out;
}

awaitable<void> called_off(Run& run) {
  (void)co_await run.stop.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Runs on a strand of its own; always reports exactly one outcome.
awaitable<void> chunk_task(std::shared_ptr<Run> run, std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  ChunkOutcome out;
  out.index = index;
  try {
    auto got = co_await (obtain_or_fail(*run, index) || called_off(*run));
    if (got.index() == 0) out = std::move(std::get<0>(got));
  } catch (const std::exception& e) {
    out.bytes = fail(fmt::format("chunk {}/{} task failed: {}", index + 1, run->count(), e.what()));
  }
  (void)co_await run->outcomes.async_send(boost::system::error_code{}, std::move(out),
                                          asio::as_tuple(asio::use_awaitable));
}

}  // namespace

awaitable<Result<AssembledFile>> download_window(DownloadJob job, DownloadRoads& roads, DownloadWindowConfig config) {
  auto ex = co_await asio::this_coro::executor;
  config.window = std::max<std::size_t>(config.window, 1);
  auto run = std::make_shared<Run>(std::move(job), roads, config, ex);
  const std::size_t n = run->count();
  const std::uint64_t size = run->job.chunk_size;

  std::map<std::size_t, ChunkOutcome> arrived;  // the reorder buffer
  std::size_t next_start = 0, digested = 0, under_way = 0;
  std::uint64_t written = 0;  // bytes of the chunks digested so far
  std::uint64_t handed_back = 0;  // bytes before this were handed to the device
  blake3::Hasher whole;
  std::optional<Error> failure;

  while (digested < n && !failure) {
    while (next_start < n && next_start < digested + config.window) {
      asio::co_spawn(asio::make_strand(ex), chunk_task(run, next_start++), asio::detached);
      ++under_way;
    }
    auto [ec, out] = co_await run->outcomes.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failure = Error(libp2p::Errc::failed, "download window closed");
      break;
    }
    --under_way;
    arrived.insert_or_assign(out.index, std::move(out));
    for (auto it = arrived.find(digested); it != arrived.end(); it = arrived.find(digested)) {
      ChunkOutcome& o = it->second;
      if (!o.bytes) {
        failure = std::move(o.bytes).error();
        break;
      }
      const libp2p::Bytes& bytes = *o.bytes;
      whole.update(bytes);
      // A chunk not at its place (or after one that was not) is written where the bytes
      // before it end; from then on only this writer writes.
      if (!o.placed || written != digested * size) {
        std::unique_lock lock(run->placement);
        run->displaced = true;
        if (auto w = run->job.out->write_all_at(bytes, written); !w) {
          failure = std::move(w).error();
          break;
        }
      }
      written += bytes.size();
      arrived.erase(it);
      ++digested;
      if (config.writeback_step > 0 && written - handed_back >= config.writeback_step) {
        run->job.out->start_writeback(handed_back, written - handed_back);
        handed_back = written;
      }
    }
  }

  if (failure) {
    run->stop.close();
    while (under_way > 0) {
      (void)co_await run->outcomes.async_receive(asio::as_tuple(asio::use_awaitable));
      --under_way;
    }
    // Chunks after the failing one may have been written at their places already.
    (void)run->job.out->truncate(written);
    co_return std::unexpected(std::move(*failure));
  }
  if (run->displaced) {
    // Chunks written at their places before the first one that did not fit may lie past the end.
    if (auto cut = run->job.out->truncate(written); !cut) co_return std::unexpected(std::move(cut).error());
  }
  co_return AssembledFile{whole.finalize_hex(), written};
}

}  // namespace vorsel
