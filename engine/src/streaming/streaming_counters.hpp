#pragma once
// Live figures of one server, read by tests and benchmarks: how many chunk buffers the
// stream responses hold right now and at most so far, and how the fetches went.

#include <atomic>
#include <cstdint>

namespace vorsel::streaming {

struct StreamingCounters {
  std::atomic<std::int64_t> chunks_held{0};
  std::atomic<std::int64_t> peak_chunks_held{0};
  std::atomic<std::uint64_t> read_aheads_started{0};
  // Fetches ahead of need that held back for a waited-on one (fetch_priority.hpp).
  std::atomic<std::uint64_t> ahead_fetches_held{0};

  void hold() {
    const auto now = chunks_held.fetch_add(1) + 1;
    auto peak = peak_chunks_held.load();
    while (now > peak && !peak_chunks_held.compare_exchange_weak(peak, now)) {
    }
  }
  void release() { chunks_held.fetch_sub(1); }
};

}  // namespace vorsel::streaming
