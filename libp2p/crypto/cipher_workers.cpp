/*
 * Shares a batch of jobs between the calling thread and helper threads. run_erased publishes a
 * Batch on its own stack in open_, then claims job indexes through work_on beside whichever
 * helpers joined from helper_loop. mu_ guards open_, stopping_ and the joining of a batch;
 * indexes, failures and the count of helpers inside are atomics. The caller withdraws the batch
 * under mu_ before it waits for helpers_inside to reach zero, so no helper touches the batch once
 * its stack frame is gone.
 */
#include "libp2p/crypto/cipher_workers.hpp"

#include <algorithm>
#include <chrono>

namespace libp2p::crypto {

namespace {

using Clock = std::chrono::steady_clock;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

size_t CipherWorkersConfig::default_helpers() noexcept {
  const size_t cores = std::thread::hardware_concurrency();
  // Four cores give 4 / 2 - 1 = 1 helper, six or more give 2. An unknown core count is reported as
  // 0 and gives none.
  return cores >= 4 ? std::min<size_t>(2, cores / 2 - 1) : 0;
}

CipherWorkers& CipherWorkers::shared() {
  // Never destroyed: connections on threads still running at exit may be using it.
  static CipherWorkers* workers = new CipherWorkers(CipherWorkersConfig{});
  return *workers;
}

CipherWorkers::CipherWorkers(size_t helpers) : CipherWorkers(CipherWorkersConfig{.helpers = helpers}) {}

CipherWorkers::CipherWorkers(const CipherWorkersConfig& config) : config_(config) {
  threads_.reserve(config_.helpers);
  for (size_t i = 0; i < config_.helpers; ++i) threads_.emplace_back([this] { helper_loop(); });
}

CipherWorkers::~CipherWorkers() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a helper that has just found it false is already waiting when the
    // notification comes.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void CipherWorkers::work_on(Batch& b) noexcept {
  // Each index goes to one thread. The counter runs past n, by one for each thread that finds
  // nothing left: n = 2 with three threads ends at 5.
  for (size_t i; (i = b.next.fetch_add(1, std::memory_order_relaxed)) < b.n;)
    if (!b.call(b.job, i)) b.failed.store(true, std::memory_order_relaxed);
}

CipherWorkers::Batch* CipherWorkers::open_batch() {
  for (Batch* b : open_)
    if (b->next.load(std::memory_order_relaxed) < b->n) return b;
  return nullptr;
}

bool CipherWorkers::run_erased(size_t n, size_t wake_for, Call call, void* job) {
  if (n == 0) return true;
  const bool may_wake = n >= wake_for;
  const bool alone = n == 1 || threads_.empty() ||
                     (!may_wake && sleeping_.load(std::memory_order_relaxed) == threads_.size()) ||
                     Clock::now().time_since_epoch().count() < resting_until_.load(std::memory_order_relaxed);
  if (alone) {
    bool ok = true;
    // The call stands before `&& ok` so that a failure does not skip the jobs after it.
    for (size_t i = 0; i < n; ++i) ok = call(job, i) && ok;
    return ok;
  }
  Batch b{.call = call, .job = job, .n = n};
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    open_.push_back(&b);
    published_.fetch_add(1, std::memory_order_release);
    notify = may_wake && sleeping_.load(std::memory_order_relaxed) > 0;
  }
  if (notify) wake_.notify_all();
  work_on(b);
  {
    // From here no helper can join the batch; wait for those inside to finish their jobs.
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), &b));
  }
  // The acquire load pairs with the helpers' release decrement, so their jobs' writes and `failed`
  // are visible here.
  if (b.helpers_inside.load(std::memory_order_acquire) == 0) return !b.failed.load(std::memory_order_relaxed);
  const auto waiting_since = Clock::now();
  for (unsigned spins = 0; b.helpers_inside.load(std::memory_order_acquire) > 0; ++spins) {
    if (spins < 4096) cpu_relax();
    else std::this_thread::yield();
  }
  const auto now = Clock::now();
  if (now - waiting_since > config_.late_helper)
    resting_until_.store((now + config_.helpers_rest).time_since_epoch().count(), std::memory_order_relaxed);
  return !b.failed.load(std::memory_order_relaxed);
}

void CipherWorkers::helper_loop() {
  bool spun = false;
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if ((b = open_batch())) break;
        // Batches are published under mu_ too, so one that arrives after the scan above must
        // change this count and cannot be missed.
        const uint64_t seen = published_.load(std::memory_order_relaxed);
        if (!spun) {
          // A stream in full flow hands out its next batch soon: look out for it a while
          // before sleeping, since a wake-up costs more.
          spun = true;
          lock.unlock();
          const auto spin_until = Clock::now() + config_.helper_spin;
          for (unsigned i = 1; published_.load(std::memory_order_acquire) == seen; ++i) {
            cpu_relax();
            if ((i & 63) == 0 && Clock::now() > spin_until) break;
          }
          lock.lock();
          continue;
        }
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || published_.load(std::memory_order_relaxed) != seen; });
        --sleeping_;
      }
      spun = false;
      // Counted before mu_ is released: a caller needs mu_ to withdraw its batch, so afterwards it
      // sees every helper that joined.
      b->helpers_inside.fetch_add(1, std::memory_order_relaxed);
    }
    work_on(*b);
    b->helpers_inside.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace libp2p::crypto
