#include "engine/src/lib/service/background_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/src/lib/gossip/gossip_receive_loop.hpp"
#include "engine/src/lib/gossip/stats_publisher.hpp"

namespace vorsel {

namespace {

// The tasks see the record through a weak reference: the engine lives as long as its
// handles do, and dropping the last handle ends the tasks with the run-time.
WithEngineState state_access(const std::shared_ptr<EngineState>& state) {
  return [weak = std::weak_ptr<EngineState>(state)](const EngineStateVisitor& visit) {
    // A copy taken under the lock: the visit (a walk of the store, say) then holds neither
    // the state lock nor the record, whose last reference must not end on a task's thread.
    EngineStateView view;
    if (const std::shared_ptr<EngineState> s = weak.lock()) {
      std::lock_guard lock(s->mu);
      view = EngineStateView{s->started, s->data_dir, s->peer_id, s->quota_bytes, s->waiters};
    }
    visit(view);
  };
}

}  // namespace

void spawn_background_tasks(const std::shared_ptr<EngineState>& state, std::shared_ptr<PubsubChannel> messages) {
  EngineRuntime& rt = *state->runtime;
  boost::asio::co_spawn(rt.context(),
                        gossip_receive_loop(*state->peer_id, *state->data_dir / "chunks", *state->dht,
                                            std::move(messages), state_access(state)),
                        boost::asio::detached);
  boost::asio::co_spawn(rt.context(), stats_publisher(*state->dht, state_access(state)), boost::asio::detached);
}

}  // namespace vorsel
