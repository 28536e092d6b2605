#pragma once
// How the engine's background gossip tasks reach the engine's state record. The façade owns
// the record and its (blocking) state lock; it hands the tasks a WithEngineState function
// that takes the lock, fills an EngineStateView from the record, calls `visit` with it and
// releases the lock. The tasks do only short file work inside `visit` (index_add, folder
// sizes) and never await there, so the lock is held briefly and never across a suspension.
//
// Wiring from the façade (state record `Inner` behind `std::mutex m`):
//   WithEngineState with_state = [state](const auto& visit) {
//     std::lock_guard lock(state->m);
//     visit(EngineStateView{state->started, state->data_dir, state->peer_id,
//                           state->quota_bytes, state->waiters});
//   };

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorsel {

class ChunkWaiters;

struct EngineStateView {
  bool started = false;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> peer_id;
  std::uint64_t quota_bytes = 0;
  std::shared_ptr<ChunkWaiters> waiters;
};

using EngineStateVisitor = std::function<void(const EngineStateView&)>;
using WithEngineState = std::function<void(const EngineStateVisitor& visit)>;

}  // namespace vorsel
