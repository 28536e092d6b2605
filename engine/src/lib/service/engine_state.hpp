#pragma once
// The state record behind the engine's state lock. `started` is true exactly when every
// optional field holds a value; after that nothing in it changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/dht/event_loop.hpp"
#include "engine/src/lib/engine_config.hpp"
#include "engine/src/lib/error.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/service/engine_runtime.hpp"

namespace vorsel {

// Stops the node's loop and waits (briefly) for it to drop its swarm, then lets the
// run-time go; each argument is reset.
void stop_node_and_runtime(std::optional<DhtClient>& dht, std::shared_ptr<ChunkWaiters>& waiters,
                           std::shared_ptr<EngineRuntime>& runtime, std::shared_ptr<NodeStopper>& stopper);

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  // Only tests and benchmarks drop their last handle: the node is stopped first (its swarm
  // must go on its own strand), then what refers to the run-time, then the run-time.
  ~EngineState() { stop_node_and_runtime(dht, waiters, runtime, node_stopper); }

  std::mutex mu;  // the state lock

  bool started = false;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> peer_id;
  std::vector<std::string> listen_addrs;
  std::uint64_t quota_bytes = kDefaultQuotaBytes;
  std::size_t download_window = 0;  // 0: the download's default
  std::uint32_t download_gossip_wait_ms = 0;  // 0: the download's default
  std::optional<DhtClient> dht;
  std::shared_ptr<EngineRuntime> runtime;
  std::shared_ptr<ChunkWaiters> waiters;
  std::optional<std::uint16_t> streaming_port;
  bool tor_connected = false;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  // The origin of the page whose scripts may read the streaming server's answers.
  std::string page_origin = "vorsel://localhost";
  std::shared_ptr<NodeStopper> node_stopper;  // not part of the record: ends the node's loop
};

// Under the state lock: a blocking call from one of the engine's own threads would wait on
// itself, so it is refused.
inline Result<void> refuse_runtime_thread(const EngineState& s) {
  if (s.runtime && s.runtime->owns_current_thread()) return fail(std::string(kCalledFromRuntimeText));
  return {};
}

// What a network operation takes from the record, after the checks that search and manifest
// lookup make, in their order. Under the state lock.
struct NetworkAccess {
  DhtClient dht;
  std::shared_ptr<EngineRuntime> runtime;
};
inline Result<NetworkAccess> network_access(const EngineState& s) {
  if (!s.started) return fail("engine not started");
  LIBP2P_CHECK(refuse_runtime_thread(s));
  if (!s.dht) return fail("dht not started");
  if (!s.runtime) return fail("runtime not started");
  return NetworkAccess{*s.dht, s.runtime};
}

}  // namespace vorsel
