/*
 * Publishes a snapshot of the engine's state as JSON at a fixed pace. On each tick the state is
 * visited through with_state, where gather_stats counts and sizes the store's folders, and the
 * publish follows once the visit is over. A failed publish is only logged, and the next tick goes
 * ahead.
 */
#include "engine/src/lib/gossip/stats_publisher.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel {
namespace {

// Entries of any kind; an entry that cannot be read is skipped, an unlistable folder is 0.
std::uint32_t count_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  // Counted in 64 bits and capped, so a huge folder reports 4294967295 instead of wrapping round
  // to a small number.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<StatsReport> gather_stats(const EngineStateView& state) {
  if (!state.started) return std::nullopt;
  StatsReport r;
  r.peer_id = state.peer_id.value_or("");
  r.storage_quota_bytes = state.quota_bytes;
  // Without a data directory the report is still returned, with both folder figures as StatsReport
  // starts them.
  if (state.data_dir) {
    const auto manifests = *state.data_dir / "manifests";
    r.files_shared = count_entries(manifests);
    r.storage_used_bytes = storage_in_use(*state.data_dir);
  }
  return r;
}

std::string stats_published_line(const StatsReport& report) {
  // Decimal megabytes, rounded down: 1999999 bytes print as 1MB, 999999 as 0MB.
  return "[engine] stats published: " + std::to_string(report.files_shared) + " files, " +
         std::to_string(report.storage_used_bytes / 1'000'000) + "MB used";
}

boost::asio::awaitable<void> stats_publisher(DhtClient client, WithEngineState with_state,
                                             StatsPublisherConfig config) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the run-time is shutting down
    // Advances from the previous deadline, not from the present time, so slow work does not shift
    // the schedule. If the publish at 0 s takes 70 s, the ticks for 30 s and 60 s follow at once
    // and the next comes at 90 s.
    next += config.period;

    std::optional<StatsReport> report;
    with_state([&](const EngineStateView& state) { report = gather_stats(state); });
    // The deadline has already moved on, so this waits for the next period and does not spin.
    if (!report) continue;

    const std::string text = stats_report_to_json(*report);
    libp2p::Bytes payload(text.begin(), text.end());
    auto published = co_await client.pubsub_publish(std::string(kTopicStats), std::move(payload));
    if (!published) {
      log::debug(log::kEngine, "[engine] failed to publish stats: " + published.error().message());
    } else {
      log::debug(log::kEngine, stats_published_line(*report));
    }
  }
}

}  // namespace vorsel
