#pragma once
// What the engine's figures share: temporary folders and files, the process's peak memory,
// free ports, started engines, and a time line of the engine's own log lines from which
// the figures split a share or a download into its phases.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/engine_handle.hpp"

namespace vorsel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// `bytes` pseudo-random bytes from `seed`, so no two files share chunks by accident.
void random_file(const fs::path& p, std::size_t bytes, std::uint32_t seed);

double seconds_since(Clock::time_point t);
double seconds_between(Clock::time_point from, Clock::time_point to);
long peak_rss_kib();
// CPU seconds a process has used so far (all its threads); 0: this one.
double process_cpu_seconds(pid_t pid = 0);
// Waits until this process, and `also` with it (0: none), is idle (under 5 % of a CPU over
// 200 ms), at most `limit`: a share returns while its provider announcements still run, and a
// figure taken meanwhile would be that of the announcing engines. Returns whether it settled.
bool wait_until_idle(std::chrono::seconds limit = std::chrono::seconds(20), pid_t also = 0);
// A port the system handed out a moment ago on 127.0.0.1 (bound, then released).
std::uint16_t free_port();

double median(std::vector<double> v);

// The size of the large file the transfer figures move, in MiB: VORSEL_BENCH_BIG_MIB, else
// 64 (what CI runs; the full figures take VORSEL_BENCH_BIG_MIB=240). At most 240: a larger
// file's manifest record would exceed the DHT's limit.
std::size_t big_file_mib();
// Whether the two files hold the same bytes.
bool same_contents(const fs::path& a, const fs::path& b);

// One log line as the figures see it.
struct LogLine {
  Clock::time_point at;
  std::string target;
  std::string message;
};

// The process logger. Errors (everything with ENGINE_BENCH_LOG set) go to stderr; while
// recording, the engine's own lines and the node's chunk request lines are kept with their
// time, for the phase figures. Everything else is dropped, so keeping costs little.
class LogTimeline {
 public:
  static LogTimeline& install();
  void start_recording();
  // What was kept since start_recording; recording stops.
  std::vector<LogLine> stop_recording();
  // Waits until this process's engines have identified `peers` distinct peers since the
  // logger was installed, at most `limit`; whether they have.
  bool wait_for_identified_peers(std::size_t peers, Clock::duration limit);

 private:
  LogTimeline() = default;
  void on_line(int level, std::string_view target, std::string_view message);

  std::mutex mu_;
  std::condition_variable identified_changed_;
  std::set<std::string, std::less<>> identified_;
  bool recording_ = false;
  bool echo_all_ = false;
  Clock::time_point started_ = Clock::now();
  std::vector<LogLine> lines_;
};

// The first kept line whose message starts with `prefix`, at or after `from`; null if none.
const LogLine* first_line(const std::vector<LogLine>& lines, std::string_view prefix, std::size_t from = 0,
                          std::size_t* index = nullptr);

// An engine on 127.0.0.1 in its own data folder. `listen_port` 0 lets the system choose
// (such an engine cannot be a bootstrap peer: its address is not known in advance).
struct BenchEngine {
  TempDir dir;
  EngineHandle handle;
  std::uint16_t listen_port = 0;
  Result<void> start(std::uint16_t port, const std::vector<std::string>& bootstrap);
  // "/ip4/127.0.0.1/tcp/<port>/p2p/<peer id>"; only for an engine started on a known port.
  std::string address() const;
};

}  // namespace vorsel::bench
