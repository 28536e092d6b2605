#pragma once
// One engine call under the engine mutex, with its three outcomes reduced to what the page
// is told: the value, the engine's outermost message or "engine lock poisoned", or the
// abnormal end of the call ("Task join error: ..."; the mutex is poisoned from then on).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/native/commands/command_reply.hpp"
#include "apps/desktop/native/commands/shared_engine.hpp"

namespace vorsel::desktop {

inline constexpr std::string_view kTaskJoinError = "Task join error: ";

struct JobFailure {
  std::string text;
  bool abnormal = false;
  std::string reply_text() const { return abnormal ? std::string(kTaskJoinError) + text : text; }
  CommandReply reply() const { return CommandReply::failure(reply_text()); }
};

template <class T>
using JobResult = std::expected<T, JobFailure>;

inline JobFailure abnormal_end(const std::string& what) {
  return JobFailure{"engine call panicked: " + what, true};
}

// `call(EngineHandle&)` returns a Result<T>; `locked_before` and `locked_after` run with the
// mutex held just before and after it (events that must be sent in that window).
template <class T, class Call, class Before, class After>
JobResult<T> run_engine_job(SharedEngine& shared, std::string_view op, Call&& call, Before&& locked_before,
                            After&& locked_after) {
  std::optional<Result<T>> result;
  std::string abort_text;
  const auto outcome = shared.with_engine(
      [&](EngineHandle& engine) {
        locked_before();
        shared.call_hook(op);
        result.emplace(call(engine));
        locked_after();
      },
      &abort_text);
  if (outcome == SharedEngine::Outcome::poisoned) return std::unexpected(JobFailure{std::string(kEngineLockPoisoned)});
  if (outcome == SharedEngine::Outcome::aborted || !result) return std::unexpected(abnormal_end(abort_text));
  if (!*result) return std::unexpected(JobFailure{result->error().message()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**result);
  }
}

template <class T, class Call>
JobResult<T> run_engine_job(SharedEngine& shared, std::string_view op, Call&& call) {
  return run_engine_job<T>(shared, op, std::forward<Call>(call), [] {}, [] {});
}

}  // namespace vorsel::desktop
