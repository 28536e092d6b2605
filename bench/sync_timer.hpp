#pragma once
// The process's fsync and fdatasync calls, timed (sync_timer.cpp wraps both for the whole
// program it is linked into): a download's figures give its final sync of the output apart
// from the transfer, which libtorrent's figure does not include.

#include <cstdint>

namespace vorsel::bench {

struct SyncCalls {
  std::uint64_t calls = 0;
  double seconds = 0;       // all of them
  double last_seconds = 0;  // the latest one
};

// Since the start of the process.
SyncCalls sync_calls();

}  // namespace vorsel::bench
