#pragma once
// The one engine of the process behind one mutex that remembers an abnormal end of a holder.
// std::mutex has no poisoned state, so the mark is kept here: an engine call that throws
// sets it, and it stays set for the life of the process.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/src/lib/engine_handle.hpp"

namespace vorsel::desktop {

inline constexpr std::string_view kEngineLockPoisoned = "engine lock poisoned";

class SharedEngine {
 public:
  SharedEngine() = default;  // holds an unstarted engine
  explicit SharedEngine(EngineHandle engine) : engine_(std::move(engine)) {}
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // What a locked call ended with.
  enum class Outcome {
    completed,  // `call` returned; its result is in the caller's hands
    poisoned,   // the mutex was poisoned before the call; `call` did not run
    aborted,    // `call` threw; the mutex is now poisoned; `abort_text` says why
  };

  // Takes the mutex (blocking), runs `call` on the engine unless poisoned, releases the mutex.
  // Never lets an exception out.
  Outcome with_engine(const std::function<void(EngineHandle&)>& call, std::string* abort_text = nullptr);

  bool poisoned() const { return poisoned_.load(); }

  // Test seam: the commands call call_hook(op) inside with_engine just before each engine
  // operation ("start_with_config", "stats", "get_stream_url", "search", "share_file",
  // "manifest_get", "download_to_path", "prepare_preview"); a throw from the hook counts as a
  // throw of the engine. The program itself never sets a hook.
  void set_call_hook_for_testing(std::function<void(std::string_view op)> hook);
  void call_hook(std::string_view op);

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  EngineHandle engine_;
  std::function<void(std::string_view)> hook_;
};

}  // namespace vorsel::desktop
