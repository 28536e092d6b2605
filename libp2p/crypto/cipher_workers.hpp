#pragma once
// Helper threads for bulk cipher work. A batch of independent jobs (the frames of one large
// write or read) is shared between the calling thread and whichever helpers are free: the
// caller takes jobs from its own batch too, so a batch never waits on a busy or descheduled
// helper for more than the jobs that helper has already started, and with no helper free
// the caller simply does them all itself. When a helper keeps a caller waiting long (the
// system took its core away), helpers are left out for a while.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace libp2p::crypto {

class CipherWorkers {
 public:
  // The process's helpers (two; none on machines of fewer than four cores), started on
  // first use.
  static CipherWorkers& shared();

  explicit CipherWorkers(size_t helpers);
  ~CipherWorkers();
  CipherWorkers(const CipherWorkers&) = delete;
  CipherWorkers& operator=(const CipherWorkers&) = delete;

  size_t helpers() const noexcept { return threads_.size(); }

  // Runs job(i) exactly once for each i in [0, n), concurrently, and returns when every
  // job has finished. Any thread may call it, several at once.
  template <class Job>
  void run(size_t n, Job& job) {
    run_erased(n, [](void* j, size_t i) { (*static_cast<Job*>(j))(i); }, &job);
  }

 private:
  struct Batch {
    void (*call)(void*, size_t);
    void* job;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<int> helpers_inside{0};
  };

  void run_erased(size_t n, void (*call)(void*, size_t), void* job);
  static void work_on(Batch& b);
  void helper_loop();
  Batch* open_batch();  // under mu_

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Batch*> open_;    // batches whose jobs may not all be taken yet
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> resting_until_{0};  // steady-clock ticks; until then callers work alone
  size_t sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace libp2p::crypto
