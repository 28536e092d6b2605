/*
 * Runs one callback at a time on the engine and turns an exception from it into a lasting mark.
 * The mark is set and tested with the mutex held, so callers already waiting behind a failed call
 * are refused too.
 */
#include "apps/desktop/native/commands/shared_engine.hpp"

#include <exception>

namespace vorsel::desktop {

SharedEngine::Outcome SharedEngine::with_engine(const std::function<void(EngineHandle&)>& call,
                                                std::string* abort_text) {
  std::lock_guard lock(mutex_);
  if (poisoned_.load()) return Outcome::poisoned;
  try {
    call(engine_);
    return Outcome::completed;
  } catch (const std::exception& e) {
    poisoned_.store(true);
    if (abort_text) *abort_text = e.what();
  } catch (...) {
    poisoned_.store(true);
    if (abort_text) *abort_text = "unknown exception";
  }
  return Outcome::aborted;
}

// Must not be called from inside with_engine, which already holds this non-recursive mutex.
void SharedEngine::set_call_hook_for_testing(std::function<void(std::string_view op)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void SharedEngine::call_hook(std::string_view op) {
  // Only called inside with_engine, so the mutex is held.
  if (hook_) hook_(op);
}

}  // namespace vorsel::desktop
