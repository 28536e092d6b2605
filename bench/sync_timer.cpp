// fsync and fdatasync for the program this is linked into, timed; the system calls
// themselves are made directly, so what is timed is the kernel's work.

#include "bench/sync_timer.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace vorsel::bench {

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_nanos{0};
std::atomic<std::uint64_t> g_last_nanos{0};

int timed(long number, int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int r = static_cast<int>(::syscall(number, fd));
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_nanos.fetch_add(ns, std::memory_order_relaxed);
  g_last_nanos.store(ns, std::memory_order_relaxed);
  return r;
}

}  // namespace

SyncCalls sync_calls() {
  return {g_calls.load(), static_cast<double>(g_nanos.load()) / 1e9, static_cast<double>(g_last_nanos.load()) / 1e9};
}

}  // namespace vorsel::bench

extern "C" int fsync(int fd) { return vorsel::bench::timed(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return vorsel::bench::timed(SYS_fdatasync, fd); }
