#include "engine/src/lib/service/engine_runtime.hpp"

#include <algorithm>
#include <system_error>

namespace vorsel {
namespace {
thread_local const EngineRuntime* current_runtime = nullptr;
}

// One thread. The network's work is a stream of small steps handed from strand to strand
// (a frame read, a stream opened, a request parsed, an answer queued); with several threads
// on one context, nearly every hand-off wakes a sleeping thread, and under many busy peers
// those wake-ups, not the work, took most of the time: an honest peer's download from an
// engine flooded by hostile ones fell to about a quarter of its unloaded speed on four
// threads and stays above two thirds of it on one, and unloaded downloads are as fast. The
// sealing and opening of large transfers still spreads over the cipher helpers.
unsigned EngineRuntime::default_threads() { return 1; }

EngineRuntime::EngineRuntime() : io_(std::make_unique<boost::asio::io_context>()) {
  guard_.emplace(io_->get_executor());
}

Result<std::shared_ptr<EngineRuntime>> EngineRuntime::create(unsigned threads) {
  std::shared_ptr<EngineRuntime> rt(new EngineRuntime());
  try {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
      rt->threads_.emplace_back([raw = rt.get()] { raw->run_thread(); });
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail(os_error_text(e.code()));
  }
  return rt;
}

void EngineRuntime::run_thread() {
  current_runtime = this;
  io_->run();
  current_runtime = nullptr;
}

bool EngineRuntime::owns_current_thread() const { return current_runtime == this; }

void EngineRuntime::shutdown() {
  if (!io_) return;
  guard_.reset();
  io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Destroying the context destroys the coroutine frames still queued on it, which closes
  // their sockets.
  io_.reset();
}

EngineRuntime::~EngineRuntime() {
  if (owns_current_thread()) {
    // The last reference went away on one of our own threads, which cannot join itself and
    // is still inside the context: stop, let the threads go and keep the context alive.
    guard_.reset();
    io_->stop();
    for (auto& t : threads_) t.detach();
    (void)io_.release();
    return;
  }
  shutdown();
}

}  // namespace vorsel
