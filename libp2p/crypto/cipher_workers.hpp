#pragma once
// Helper threads for bulk cipher work. A batch of independent jobs (the frames of one large
// write or read) is shared between the calling thread and whichever helpers are free: the
// caller takes jobs from its own batch too, so a batch never waits on a busy or descheduled
// helper for more than the jobs that helper has already started, and with no helper free
// the caller simply does them all itself. When a helper keeps a caller waiting long (the
// system took its core away), helpers are left out for a while.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace libp2p::crypto {

// Every setting of a set of helpers; the defaults are what the process's helpers use.
struct CipherWorkersConfig {
  // Helper threads: two where cores are to spare (with the connection's own thread, three
  // threads on one stream's frames); none on machines of fewer than four cores, where a
  // helper would only compete with the connection's own thread.
  size_t helpers = default_helpers();
  // How long a helper with nothing to do looks out for work before it sleeps (50 us): a
  // stream in full flow hands out its next batch soon, and a wake-up costs more.
  std::chrono::microseconds helper_spin{50};
  // A caller that waited this long for a helper's job (200 us, a few frames' worth) has met a
  // helper the system took the core from: on such a busy machine helpers only hold callers
  // up, so callers then do their batches alone for `helpers_rest` (100 ms).
  std::chrono::microseconds late_helper{200};
  std::chrono::milliseconds helpers_rest{100};
  // A batch of fewer jobs than this (8 frames, about 0.5 MiB) is shared only with helpers
  // that are awake already: waking a sleeping one costs two system calls and a thread switch,
  // and for a few frames about as much time as it saves. `run_waking` wakes them for any
  // batch (a few long jobs).
  size_t wake_for_jobs = 8;

  static size_t default_helpers() noexcept;
};

class CipherWorkers {
 public:
  // The process's helpers, with the default settings, started on first use. Never stopped:
  // connections on threads still running at exit may be using them, so whatever their jobs
  // use must not be destroyed at exit either.
  static CipherWorkers& shared();

  explicit CipherWorkers(size_t helpers);
  explicit CipherWorkers(const CipherWorkersConfig& config);
  ~CipherWorkers();
  CipherWorkers(const CipherWorkers&) = delete;
  CipherWorkers& operator=(const CipherWorkers&) = delete;

  size_t helpers() const noexcept { return threads_.size(); }

  // Runs job(i) exactly once for each i in [0, n), concurrently, and returns when every
  // job has finished. Any thread may call it, several at once. A job reports failure by
  // returning false (a job returning nothing always succeeds); one that throws counts as
  // failed, and the exception goes no further. True when every job succeeded.
  template <class Job>
  bool run(size_t n, Job& job) {
    return run_erased(n, config_.wake_for_jobs, erased<Job>(), &job);
  }
  // The same, waking sleeping helpers for any batch of two jobs or more.
  template <class Job>
  bool run_waking(size_t n, Job& job) {
    return run_erased(n, 2, erased<Job>(), &job);
  }

 private:
  using Call = bool (*)(void*, size_t) noexcept;

  template <class Job>
  static Call erased() {
    return
        [](void* j, size_t i) noexcept -> bool {
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<Job&, size_t>>) {
              (*static_cast<Job*>(j))(i);
              return true;
            } else {
              return static_cast<bool>((*static_cast<Job*>(j))(i));
            }
          } catch (...) {
            return false;
          }
        };
  }

  struct Batch {
    Call call;
    void* job;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<int> helpers_inside{0};
    std::atomic<bool> failed{false};
  };

  bool run_erased(size_t n, size_t wake_for, Call call, void* job);
  static void work_on(Batch& b) noexcept;
  void helper_loop();
  Batch* open_batch();  // under mu_

  const CipherWorkersConfig config_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Batch*> open_;    // batches whose jobs may not all be taken yet
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> resting_until_{0};  // steady-clock ticks; until then callers work alone
  std::atomic<size_t> sleeping_{0};  // changed under mu_; read without it as a hint
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace libp2p::crypto
