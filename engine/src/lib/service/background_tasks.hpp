#pragma once
// The engine's detached tasks, spawned by the start: the gossip receive loop and the
// statistics publisher.

#include <memory>

#include "engine/src/dht/dht_types.hpp"
#include "engine/src/lib/service/engine_state.hpp"

namespace vorsel {

// Called by the start with the state lock held and the record filled; the tasks' first use
// of the lock waits until the start releases it.
void spawn_background_tasks(const std::shared_ptr<EngineState>& state, std::shared_ptr<PubsubChannel> messages);

}  // namespace vorsel
