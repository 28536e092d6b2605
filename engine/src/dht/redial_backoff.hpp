#pragma once
// How long the node waits before it dials an unreachable seed again: from `first`, doubling
// with every dial in a row, up to `ceiling`. Each wait loses a random part of up to `jitter`
// of itself, so that nodes that lost the same seed at the same moment do not all come back
// to it at once, and no wait is longer than the ceiling.

#include <chrono>

namespace vorsel {

struct RedialBackoff {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds ceiling{60'000};
  double jitter = 0.25;

  // The wait before the `retry`-th dial in a row (1 for the first; 0 counts as 1). `draw`
  // is a random number in [0, 1).
  std::chrono::milliseconds wait(unsigned retry, double draw) const;
};

}  // namespace vorsel
