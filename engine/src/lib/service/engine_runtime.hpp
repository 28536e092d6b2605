#pragma once
// The engine's own run-time: one io_context run by its own threads (one by default, see
// default_threads). The façade's blocking calls hand their network steps to it and wait on
// the calling thread.

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/lib/error.hpp"

namespace vorsel {

inline constexpr std::string_view kCalledFromRuntimeText =
    "blocking engine call made from a thread of the engine's own run-time (it would deadlock)";

class EngineRuntime {
 public:
  // Starts `threads` threads; fails with the system's text when a thread cannot be made.
  static Result<std::shared_ptr<EngineRuntime>> create(unsigned threads = default_threads());
  static unsigned default_threads();
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  boost::asio::io_context& context() { return *io_; }
  boost::asio::io_context::executor_type executor() { return io_->get_executor(); }
  // The calling thread is one of this run-time's threads.
  bool owns_current_thread() const;

  // Runs `work` on the run-time and blocks the calling thread until it ends. Refused (with
  // kCalledFromRuntimeText) from a thread of this run-time, where waiting would deadlock.
  template <class T>
  Result<T> block_on(boost::asio::awaitable<Result<T>> work);

  // Ends every task and joins the threads; what is still queued is destroyed.
  void shutdown();

 private:
  EngineRuntime();
  void run_thread();

  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

template <class T>
Result<T> EngineRuntime::block_on(boost::asio::awaitable<Result<T>> work) {
  if (owns_current_thread()) return fail(std::string(kCalledFromRuntimeText));
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto outcome = done->get_future();
  boost::asio::co_spawn(*io_, std::move(work), [done](std::exception_ptr e, Result<T> r) {
    if (!e) {
      done->set_value(std::move(r));
      return;
    }
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    done->set_value(fail("engine task failed: " + what));
  });
  return outcome.get();
}

}  // namespace vorsel
