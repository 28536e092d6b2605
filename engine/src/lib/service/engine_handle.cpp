#include "engine/src/lib/engine_handle.hpp"

#include <malloc.h>

#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/seeds.hpp"
#include "engine/src/dht/start_dht.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/store_temp_files.hpp"
#include "engine/src/lib/service/background_tasks.hpp"
#include "engine/src/lib/service/env_overrides.hpp"
#include "engine/src/lib/service/stored_chunk_announcer.hpp"
#include "engine/src/lib/service/engine_state.hpp"
#include "engine/src/streaming/access_secret.hpp"
#include "engine/src/streaming/streaming_server.hpp"

namespace vorsel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr auto kNodeStopWait = 5s;
// Lets the swarm's closing frames go out before the run-time ends.
constexpr auto kNodeGoodbyeTime = 50ms;
}  // namespace

void stop_node_and_runtime(std::optional<DhtClient>& dht, std::shared_ptr<ChunkWaiters>& waiters,
                           std::shared_ptr<EngineRuntime>& runtime, std::shared_ptr<NodeStopper>& stopper) {
  if (runtime && runtime->owns_current_thread()) {
    // The last reference went on one of the run-time's own threads, which can neither wait
    // for the node's loop nor join itself: another thread does both.
    try {
      std::thread([dht = std::move(dht), waiters = std::move(waiters), runtime = std::move(runtime),
                   stopper = std::move(stopper)]() mutable { stop_node_and_runtime(dht, waiters, runtime, stopper); })
          .detach();
    } catch (const std::system_error&) {
      // No thread to be had: the run-time then keeps its context alive (see ~EngineRuntime).
    }
  }
  dht.reset();
  waiters.reset();
  if (stopper && runtime && !runtime->owns_current_thread()) {
    stopper->stop();
    if (stopper->wait_finished(kNodeStopWait)) std::this_thread::sleep_for(kNodeGoodbyeTime);
  }
  stopper.reset();
  runtime.reset();
}

EngineHandle::EngineHandle() : state_(std::make_shared<EngineState>()) {}
EngineHandle::~EngineHandle() = default;

namespace {

std::string port_debug(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

// What a start has brought up so far; a start that fails drops it all, so nothing stays
// running and the next start begins afresh.
struct StartAttempt {
  std::shared_ptr<EngineRuntime> runtime;
  std::shared_ptr<NodeStopper> stopper = std::make_shared<NodeStopper>();
  std::optional<DhtHandle> node;
  std::shared_ptr<ChunkWaiters> waiters;
  std::shared_ptr<const StreamingContext> streaming;

  void abandon() {
    streaming.reset();
    std::optional<DhtClient> client;
    if (node) client = std::move(node->client);
    node.reset();
    stop_node_and_runtime(client, waiters, runtime, stopper);
  }
};

constexpr const char* kStoreFolders[] = {"chunks", "manifests", "index", "downloads"};

Result<void> create_store_folders(const fs::path& data_dir) {
  for (const char* name : kStoreFolders) {
    std::error_code ec;
    fs::create_directories(data_dir / name, ec);
    if (ec) return fail(os_error_text(ec));
  }
  return {};
}

// A process that ended mid-write left the atomic writer's temporaries behind; they would
// stay for good and count as storage in use. Nothing of this engine writes yet.
void remove_crash_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  for (const char* name : kStoreFolders) removed += remove_stale_temp_files(data_dir / name);
  if (removed > 0)
    log::info(log::kEngine, fmt::format("[engine] removed {} temporary file(s) left in the store", removed));
}

std::vector<libp2p::PeerId> seed_peers(const std::vector<std::string>& bootstrap_addrs) {
  std::vector<libp2p::PeerId> out;
  for (Seed& seed : parse_seeds(bootstrap_addrs)) out.push_back(std::move(seed.peer));
  return out;
}

}  // namespace

namespace {

// Chunk buffers (256 KiB) come and go hundreds of times a second while a file moves. The
// allocator's defaults hand memory of that size back to the system as soon as it is free
// (the top of a thread's heap is trimmed past twice the last large block), so each new
// buffer's pages were faulted in afresh: about one fault per 4 KiB of every chunk. Kept,
// the freed buffers are reused as they are. Blocks from 4 MiB on still come and go on
// their own.
void keep_chunk_buffers() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

}  // namespace

Result<void> EngineHandle::start_with_config(EngineConfig config) {
  std::lock_guard lock(state_->mu);
  if (state_->started) return {};
  keep_chunk_buffers();

  const EngineConfig eff = apply_env_overrides(std::move(config), read_process_env);
  log::info(log::kEngine, fmt::format("[engine] privacy_mode={} tor_socks_port={}",
                                      privacy_mode_display_name(eff.privacy_mode), port_debug(eff.tor_socks_port)));
  const fs::path data_dir(eff.data_dir);
  LIBP2P_CHECK(create_store_folders(data_dir));
  remove_crash_leftovers(data_dir);

  StartAttempt attempt;
  auto runtime = EngineRuntime::create();
  if (!runtime) return std::unexpected(std::move(runtime).error());
  attempt.runtime = *runtime;

  DhtConfig dht_config;
  dht_config.bootstrap_addrs = eff.bootstrap_addrs;
  dht_config.storage_dir = eff.data_dir;
  dht_config.listen_port = eff.listen_port;
  dht_config.privacy_mode = eff.privacy_mode;
  dht_config.tor_socks_port = eff.tor_socks_port;
  auto node = attempt.runtime->block_on(start_dht(std::move(dht_config), NodeOptions{attempt.stopper}));
  if (!node) {
    attempt.abandon();
    return std::unexpected(std::move(node).error());
  }
  attempt.node = std::move(*node);
  std::shared_ptr<PubsubChannel> messages = std::move(attempt.node->pubsub_rx);
  if (!messages) {
    attempt.abandon();
    return fail("missing pubsub_rx from dht");
  }

  attempt.waiters = std::make_shared<ChunkWaiters>();
  attempt.streaming = std::make_shared<const StreamingContext>(
      StreamingContext{data_dir, attempt.node->peer_id, attempt.node->client, attempt.waiters});
  const std::uint16_t wanted_port = streaming_port_from_env(read_process_env);
  auto port =
      attempt.runtime->block_on(start_streaming_server(attempt.streaming, wanted_port, state_->page_origin));
  if (!port) {
    messages.reset();
    attempt.abandon();
    return std::unexpected(std::move(port).error());
  }

  EngineState& s = *state_;
  s.peer_id = attempt.node->peer_id;
  s.listen_addrs = attempt.node->listen_addrs;
  s.dht = attempt.node->client;
  s.runtime = attempt.runtime;
  s.quota_bytes = eff.quota_bytes;
  s.download_window = eff.download_window;
  s.download_gossip_wait_ms = eff.download_gossip_wait_ms;
  s.data_dir = data_dir;
  s.waiters = attempt.waiters;
  s.privacy_mode = eff.privacy_mode;
  s.tor_connected = attempt.node->tor_connected;
  s.streaming_port = *port;
  s.node_stopper = attempt.stopper;
  s.started = true;

  spawn_background_tasks(state_, std::move(messages));
  spawn_stored_chunk_announcer(*s.runtime, *s.dht, seed_peers(eff.bootstrap_addrs), data_dir,
                               stored_chunk_budget(node_kademlia_config(eff.privacy_mode).store.max_provided_keys));
  return {};
}

void EngineHandle::set_page_origin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->page_origin = std::move(origin);
}

EngineStats EngineHandle::stats() const {
  std::lock_guard lock(state_->mu);
  const EngineState& s = *state_;
  EngineStats out;
  out.listen_addrs = s.listen_addrs;
  out.peer_id = s.peer_id;
  if (s.data_dir) out.data_dir = s.data_dir->string();
  out.storage_used_bytes = s.data_dir ? storage_in_use(*s.data_dir) : 0;
  out.storage_quota_bytes = s.quota_bytes;
  out.started = s.started;
  out.tor_connected = s.tor_connected;
  out.privacy_mode = s.privacy_mode;
  return out;
}

Result<std::string> EngineHandle::get_stream_url(const std::string& file_id) const {
  std::lock_guard lock(state_->mu);
  if (!state_->started) return fail("engine not started");
  if (!state_->streaming_port) return fail("streaming server not started");
  LIBP2P_CHECK(check_id(file_id));
  return streaming::stream_url(*state_->streaming_port, file_id);
}

}  // namespace vorsel
