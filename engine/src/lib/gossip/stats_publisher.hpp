#pragma once
// The engine task that announces this node's statistics (peer id, quota, storage in use,
// number of manifests) on the stats topic: at once, then every `period`; ticks missed while
// a publish was slow are made up. Skips ticks while the engine is not started. Never ends.
//
// Spawned once by the engine's start, detached, on the engine's run-time:
//   co_spawn(runtime, stats_publisher(client, with_state), detached);
// It takes the state lock through `with_state` (engine_state_view.hpp) while it lists and
// sizes the store's folders, and publishes after releasing it.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/gossip/engine_state_view.hpp"
#include "engine/src/lib/wire_messages.hpp"

namespace vorsel {

struct StatsPublisherConfig {
  std::chrono::milliseconds period = std::chrono::seconds(30);
};

// The report for the record as it stands (call under the state lock); nullopt while the
// engine is not started.
std::optional<StatsReport> gather_stats(const EngineStateView& state);

// "[engine] stats published: {files} files, {mb}MB used"
std::string stats_published_line(const StatsReport& report);

boost::asio::awaitable<void> stats_publisher(DhtClient client, WithEngineState with_state,
                                             StatsPublisherConfig config = {});

}  // namespace vorsel
