#pragma once
// How download_bench watches a downloading process, its own or libtorrent's
// (bench/libtorrent_download.py keeps the same protocol), so that both are measured alike:
//   - the downloader prints "downloading PID" as its download starts and "downloaded" as it
//     ends; in between, the bench samples its anonymous resident memory (RssAnon) from
//     /proc/PID/status, so file pages mapped or cached count on neither side;
//   - where `perf stat` can count system-call tracepoints here, the downloader runs under
//     it with counting switched on over the download only (perf's control fifos, named in
//     VORSEL_BENCH_PERF_CTL and VORSEL_BENCH_PERF_ACK), for its system calls and futex
//     calls; the last line it prints is its figures' JSON.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/engine_bench_support.hpp"

namespace vorsel::bench {

struct SyscallCounts {
  double syscalls = 0;
  double futex = 0;
};

// One perf stat run's control fifos and output.
class SyscallCounting {
 public:
  // Whether perf can count system calls on this machine (checked once).
  static bool available();
  SyscallCounting();
  // Shell assignments that hand a downloader started by a script the means to run its own
  // downloader as wrap() does.
  std::string environment() const;
  // `command` (shell text) under perf stat.
  std::string wrap(const std::string& command) const;
  // The wrapped command's standard error, to this one's, without perf's notes.
  void pass_on_errors() const;
  // What was counted; nothing if the run counted nothing.
  std::optional<SyscallCounts> counts() const;

 private:
  TempDir dir_;
  std::string ctl_, ack_, out_;
  std::string perf_command(const std::string& log_fd) const;
};

struct WatchedDownload {
  bool ok = false;
  std::string output;                // everything it printed, for errors
  std::vector<std::string> lines;    // its lines other than the protocol's and the figures
  nlohmann::json figures;            // its last line
  long anon_peak_kib = 0;            // the highest RssAnon sampled over the download
};

// Runs `command` (shell text) and watches the downloader it starts.
WatchedDownload watch_downloader(const std::string& command);

// The downloader's side of the protocol.
class DownloadWindow {
 public:
  DownloadWindow();
  ~DownloadWindow();
  DownloadWindow(const DownloadWindow&) = delete;
  DownloadWindow& operator=(const DownloadWindow&) = delete;
  void begin();
  void end();

 private:
  void switch_counting(bool on);
  int ctl_ = -1, ack_ = -1;
};

// This process's RssAnon, KiB.
long rss_anon_kib();

}  // namespace vorsel::bench
