#include "libp2p/crypto/cipher_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace libp2p::crypto {
namespace {

// Every job of every batch runs exactly once and has finished when run() returns, with
// several callers sharing the helpers, for pools with and without helpers, and when jobs
// now and then hold their thread up (as a helper that loses its core does); small batches
// that wake no sleeping helper and batches that wake them for any size alike.
TEST(CipherWorkers, EachJobRunsOnceAndIsDoneWhenRunReturns) {
  struct Case {
    const char* name;
    size_t helpers;
    size_t callers;
    bool slow_jobs;
    bool waking = false;
  };
  const Case cases[] = {
      {"no helpers: the caller does it all", 0, 1, false},
      {"one caller, two helpers", 2, 1, false},
      {"more callers than helpers", 2, 5, false},
      {"jobs that now and then take long", 2, 3, true},
      {"helpers woken for any batch", 2, 3, false, true},
      {"helpers woken for any batch, slow jobs", 2, 3, true, true},
  };
  const size_t batch_sizes[] = {0, 1, 2, 3, 7, 64};
  for (const auto& c : cases) {
    CipherWorkers workers(c.helpers);
    EXPECT_EQ(workers.helpers(), c.helpers) << c.name;
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> callers;
    for (size_t t = 0; t < c.callers; ++t) {
      callers.emplace_back([&] {
        for (int round = 0; round < 300; ++round) {
          const size_t n = batch_sizes[static_cast<size_t>(round) % std::size(batch_sizes)];
          auto runs = std::make_unique<std::atomic<int>[]>(n + 1);
          auto job = [&](size_t i) {
            // A little work, so that helpers get a chance to take some.
            volatile unsigned x = 0;
            for (unsigned k = 0; k < 2000; ++k) x = x + k;
            if (c.slow_jobs && (round + i) % 41 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            runs[i].fetch_add(1, std::memory_order_relaxed);
          };
          if (c.waking) workers.run_waking(n, job);
          else workers.run(n, job);
          for (size_t i = 0; i < n; ++i)
            if (runs[i].load(std::memory_order_relaxed) != 1) wrong.fetch_add(1);
          if (runs[n].load() != 0) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0u) << c.name;
  }
}

// A job that fails, by its answer or by throwing (on a helper or on the caller), makes run()
// answer false; nothing escapes, the other jobs still run once each, and the workers go on
// serving later batches.
TEST(CipherWorkers, FailedJobsAreReportedAsValues) {
  struct Case {
    const char* name;
    size_t helpers;
    bool throws;
  };
  const Case cases[] = {
      {"answers false, no helpers", 0, false},
      {"answers false, two helpers", 2, false},
      {"throws, no helpers", 0, true},
      {"throws, two helpers", 2, true},
  };
  for (const auto& c : cases) {
    CipherWorkers workers(c.helpers);
    size_t wrong = 0;
    for (int round = 0; round < 200; ++round) {
      const size_t n = 16;
      const size_t failing = static_cast<size_t>(round) % n;
      auto runs = std::make_unique<std::atomic<int>[]>(n);
      auto job = [&](size_t i) {
        volatile unsigned x = 0;
        for (unsigned k = 0; k < 2000; ++k) x = x + k;
        runs[i].fetch_add(1, std::memory_order_relaxed);
        if (i != failing) return true;
        if (c.throws) throw std::runtime_error("cipher set-up failed");
        return false;
      };
      bool ok = true;
      EXPECT_NO_THROW(ok = workers.run(n, job)) << c.name;
      if (ok) ++wrong;
      for (size_t i = 0; i < n; ++i)
        if (runs[i].load() != 1) ++wrong;
      auto fine = [](size_t) { return true; };
      if (!workers.run(n, fine)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

}  // namespace
}  // namespace libp2p::crypto
