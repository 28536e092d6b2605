#include "engine/src/lib/service/download_window.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/service/env_overrides.hpp"

namespace vorsel {

namespace asio = boost::asio;
using asio::awaitable;
using streaming::ChunkWanted;

namespace {

// Closed once, to wake everyone who waits on it.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The download's words along the chunk road, for chunk {i}/{n}.
class DownloadReport final : public streaming::RoadReport {
 public:
  DownloadReport(std::size_t i, std::size_t n, const std::string& id) : at_(fmt::format("{}/{}", i, n)), id_(id) {}

  void joined() override {
    log::debug(log::kEngine, "[download] chunk " + at_ + " is already being fetched; waiting for that fetch");
  }
  void providers_known(std::size_t k) override {
    if (k > 0)
      log::info(log::kEngine,
                fmt::format("[download] chunk {} has {} provider(s), trying direct request", at_, k));
  }
  void provider_failed(const std::string& peer, const Error& e) override {
    log::debug(log::kEngine,
               fmt::format("[download] chunk {} request to {} failed: {}", at_, peer, log::escape(e.message())));
  }
  void provider_wrong_bytes(const std::string& peer, const std::string& digest) override {
    log::warn(log::kEngine,
              fmt::format("[download] chunk {} from {} has invalid hash: expected {} got {}", at_, peer, id_, digest));
  }
  void provider_delivered(const std::string& peer, std::size_t bytes) override {
    log::info(log::kEngine,
              fmt::format("[download] chunk {} received from {} ({} bytes, hash verified)", at_, peer, bytes));
  }
  void to_gossip() override {
    log::info(log::kEngine, fmt::format("[download] chunk {} falling back to gossipsub broadcast", at_));
  }
  void gossip_failed(int a, int attempts, const Error& e) override {
    // A peer's reason in a gossip answer is escaped and cut where it is received.
    log::warn(log::kEngine, fmt::format("[download] chunk {} gossipsub attempt {}/{}: {}", at_, a, attempts, e.message()));
  }
  void gossip_wrong_bytes(int, const std::string& digest) override {
    log::warn(log::kEngine,
              fmt::format("[download] chunk {} via gossipsub has invalid hash: expected {} got {}", at_, id_, digest));
  }
  void gossip_delivered(int a) override {
    log::debug(log::kEngine, fmt::format("[download] chunk {} fetched via gossipsub (attempt {}, hash verified)", at_, a));
  }
  Error store_read_error(Error e) override { return std::move(e).context("failed to read cached chunk"); }

 private:
  std::string at_;
  const std::string& id_;
};

// What became of one chunk.
struct ChunkOutcome {
  std::size_t index = 0;
  Result<libp2p::Bytes> bytes = fail("called off");  // an error is the download's, as it stands
  bool refuted = false;  // the chunk's length refuted the manifest: the download ends at once
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkOutcome)>;

// One download, shared by its chunks.
struct Run {
  Run(DownloadJob j, streaming::ChunkNetwork& net, streaming::ChunkRoad& r, DownloadWindowConfig c,
      asio::any_io_executor ex)
      : job(std::move(j)), network(net), road(r), config(c), stop(ex, 1), outcomes(ex, std::max<std::size_t>(c.window, 1)) {}

  DownloadJob job;
  streaming::ChunkNetwork& network;
  streaming::ChunkRoad& road;
  DownloadWindowConfig config;
  Signal stop;  // closed when the chunks still under way are called off
  // One slot per chunk under way, so that a chunk's outcome never waits for room.
  OutcomeChannel outcomes;

  const Manifest& manifest() const { return *job.manifest; }
  std::size_t count() const { return manifest().chunks.size(); }

  ChunkOutcome failed(std::size_t i, Error e) const {
    ChunkOutcome out;
    out.index = i;
    out.bytes = std::unexpected(std::move(e).context(fmt::format("failed to fetch chunk {}/{}", i + 1, count())));
    return out;
  }
};

// One chunk along its road, checked at its place.
awaitable<ChunkOutcome> obtain(Run& run, std::size_t index) {
  const Manifest& m = run.manifest();
  const std::string& id = m.chunks[index];
  DownloadReport report(index + 1, run.count(), id);
  ChunkWanted wanted;
  wanted.chunk_id = id;
  wanted.file_id = run.job.file_id;
  wanted.limits = run.config.limits;
  wanted.use_store = !force_remote_chunks(read_process_env("FORCE_REMOTE_CHUNKS"));
  auto bytes = co_await run.road.fetch(run.network, std::move(wanted), report);
  if (!bytes) co_return run.failed(index, std::move(bytes).error());

  ChunkOutcome out;
  out.index = index;
  if (auto fits = check_chunk_at_place(run.job.data_dir, m, run.job.file_id, index, *bytes); !fits) {
    log::warn(log::kEngine, "[download] " + run.job.file_id + ": " + fits.error().message());
    out.refuted = true;
    out.bytes = std::unexpected(std::move(fits).error());
    co_return out;
  }
  out.bytes = std::move(bytes);
  co_return out;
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

// Runs on a strand of its own and reports exactly one outcome, as its very last step
// (however it ends), so that once the window has every outcome no task is left.
awaitable<void> chunk_task(std::shared_ptr<Run> run, std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  struct Report {
    Run& run;
    ChunkOutcome out;
    ~Report() { run.outcomes.try_send(boost::system::error_code{}, std::move(out)); }
  } report{*run, {}};
  report.out.index = index;
  try {
    auto got = co_await (obtain_or_fail(*run, index) || called_off(*run));
    if (got.index() == 0) report.out = std::move(std::get<0>(got));
  } catch (const std::exception& e) {
    report.out.bytes = fail(fmt::format("chunk {}/{} task failed: {}", index + 1, run->count(), e.what()));
  }
}

}  // namespace

awaitable<Result<AssembledFile>> download_window(DownloadJob job, streaming::ChunkNetwork& network,
                                                 streaming::ChunkRoad& road, DownloadWindowConfig config) {
  auto ex = co_await asio::this_coro::executor;
  config.window = std::max<std::size_t>(config.window, 1);
  auto run = std::make_shared<Run>(std::move(job), network, road, config, ex);
  const std::size_t n = run->count();

  std::map<std::size_t, ChunkOutcome> arrived;  // the reorder buffer
  std::size_t next_start = 0, digested = 0, under_way = 0;
  std::uint64_t written = 0;      // bytes of the chunks digested so far
  std::uint64_t handed_back = 0;  // bytes before this were handed to the device
  blake3::Hasher whole;
  std::optional<Error> failure;

  while (digested < n && !failure) {
    while (next_start < n && next_start < digested + config.window) {
      asio::co_spawn(asio::make_strand(ex), chunk_task(run, next_start++), asio::detached);
      ++under_way;
    }
    auto [ec, out] = co_await run->outcomes.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // cannot happen: nothing closes the channel
    --under_way;
    if (out.refuted) {
      failure = std::move(out.bytes).error();
      break;
    }
    arrived.insert_or_assign(out.index, std::move(out));
    for (auto it = arrived.find(digested); it != arrived.end(); it = arrived.find(digested)) {
      ChunkOutcome& o = it->second;
      if (!o.bytes) {
        failure = std::move(o.bytes).error();
        break;
      }
      // The one writer of the file, in order: each chunk goes right after the one before.
      if (auto w = run->job.out->write_all_at(*o.bytes, written); !w) {
        failure = std::move(w).error();
        break;
      }
      whole.update(*o.bytes);
      written += o.bytes->size();
      arrived.erase(it);
      ++digested;
      if (config.writeback_step > 0 && written - handed_back >= config.writeback_step) {
        run->job.out->start_writeback(handed_back, written - handed_back);
        handed_back = written;
      }
    }
  }

  // Every task started has to have ended before the caller's file and network go away.
  if (under_way > 0) {
    run->stop.close();
    while (under_way > 0) {
      (void)co_await run->outcomes.async_receive(asio::as_tuple(asio::use_awaitable));
      --under_way;
    }
  }
  if (failure || digested < n) {
    if (!failure) failure = Error(libp2p::Errc::failed, "download window closed");
    co_return std::unexpected(std::move(*failure));
  }
  co_return AssembledFile{whole.finalize_hex(), written};
}

}  // namespace vorsel
