/*
 * Runs a downloader as a child process, measures its memory and system calls over the download
 * alone, and supplies the calls with which the downloader marks that stretch. On the watching
 * side, watch_downloader reads the child's output line by line, and the marker lines start and
 * stop a sampling thread. On the downloader's side, DownloadWindow prints those markers and
 * switches perf's counting through two FIFOs that SyscallCounting creates beforehand. The counts
 * land in a file, so counts() and pass_on_errors() belong after the wrapped command has finished.
 */
#include "bench/downloader_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vorsel::bench {

namespace {

constexpr const char* kEvents = "raw_syscalls:sys_enter,syscalls:sys_enter_futex";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Gives -1 if the file cannot be opened or has no such field. atol skips the padding and stops at
// the unit, so "RssAnon:   1234 kB" yields 1234.
long status_field_kib(const std::string& status_path, const char* field) {
  std::ifstream in(status_path);
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// Samples a process's RssAnon until stopped; keeps the highest.
class AnonSampler {
 public:
  explicit AnonSampler(int pid)
      : path_("/proc/" + std::to_string(pid) + "/status"), thread_([this] {
          while (!stop_.load()) {
            const long kib = status_field_kib(path_, "RssAnon:");
            // A failed read gives -1, which never beats the peak, so a process that has already
            // exited leaves the result intact.
            if (kib > peak_.load()) peak_.store(kib);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  long stop() {
    stop_.store(true);
    thread_.join();
    return peak_.load();
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  // Declared last because members are initialised in this order: the thread reads the path and
  // both atomics as soon as it starts. It must be joined through stop() before destruction, or
  // std::terminate is called.
  std::thread thread_;
};

}  // namespace

bool SyscallCounting::available() {
  static const bool ok = [] {
    const std::string probe =
        std::string("perf stat -x, -o /dev/null -e ") + kEvents + " -- true >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
  }();
  return ok;
}

SyscallCounting::SyscallCounting() {
  ctl_ = (dir_.path / "ctl").string();
  ack_ = (dir_.path / "ack").string();
  out_ = (dir_.path / "counts.csv").string();
  ::mkfifo(ctl_.c_str(), 0600);
  ::mkfifo(ack_.c_str(), 0600);
}

std::string SyscallCounting::perf_command(const std::string& log_fd) const {
  // Its messages and counts to `log_fd`, counting switched off until the downloader asks.
  return "perf stat --log-fd " + log_fd + " -x, -D -1 --control " + quoted("fifo:" + ctl_ + "," + ack_) + " -e " +
         kEvents + " --";
}

// The descriptor stays as the literal text {LOG_FD} for the receiver to fill in, whereas wrap()
// fixes it at 3.
std::string SyscallCounting::environment() const {
  return "VORSEL_BENCH_PERF_CTL=" + quoted(ctl_) + " VORSEL_BENCH_PERF_ACK=" + quoted(ack_) +
         " VORSEL_BENCH_PERF_OUT=" + quoted(out_) + " VORSEL_BENCH_PERF_COMMAND=" +
         quoted(perf_command("{LOG_FD}"));
}

std::string SyscallCounting::wrap(const std::string& command) const {
  // Standard error kept apart and passed on after the run, without perf's own notes.
  return "VORSEL_BENCH_PERF_CTL=" + quoted(ctl_) + " VORSEL_BENCH_PERF_ACK=" + quoted(ack_) + " " +
         perf_command("3") + " " + command + " 3>" + quoted(out_) + " 2>" + quoted(out_ + ".err");
}

void SyscallCounting::pass_on_errors() const {
  std::ifstream in(out_ + ".err");
  for (std::string line; std::getline(in, line);)
    if (line != "Events enabled" && line != "Events disabled") std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<SyscallCounts> SyscallCounting::counts() const {
  std::ifstream in(out_);
  std::string line;
  SyscallCounts c;
  int found = 0;
  while (std::getline(in, line)) {
    // "COUNT,,EVENT,..." (a count perf could not take reads "<not counted>")
    const auto first = line.find(',');
    if (first == std::string::npos || first == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const double count = std::atof(line.substr(0, first).c_str());
    if (line.find(",raw_syscalls:sys_enter,") != std::string::npos) c.syscalls = count, ++found;
    if (line.find(",syscalls:sys_enter_futex,") != std::string::npos) c.futex = count, ++found;
  }
  // Both events are required: if the futex line reads "<not counted>", it is skipped, found stays
  // at 1 and no counts are returned.
  if (found != 2) return std::nullopt;
  return c;
}

WatchedDownload watch_downloader(const std::string& command) {
  WatchedDownload w;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return w;
  std::optional<AnonSampler> sampler;
  std::string last;
  char* buf = nullptr;
  std::size_t cap = 0;
  for (ssize_t n; (n = ::getline(&buf, &cap, p)) > 0;) {
    std::string line(buf, static_cast<std::size_t>(n));
    w.output += line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("downloading ") && !sampler) {
      // 12 is the length of "downloading ", so "downloading 4321" samples process 4321.
      sampler.emplace(std::atoi(line.c_str() + 12));
    } else if (line == "downloaded") {
      if (sampler) w.anon_peak_kib = sampler->stop(), sampler.reset();
    } else if (line.starts_with("{")) {
      last = line;
    } else {
      w.lines.push_back(line);
    }
  }
  std::free(buf);
  // Reached with a live sampler when the output ended without "downloaded", as when the downloader
  // died midway; the thread still has to be joined.
  if (sampler) w.anon_peak_kib = sampler->stop();
  const bool exited_ok = ::pclose(p) == 0;
  // With exceptions off, bad or empty text gives a discarded value, which is tested before
  // contains().
  w.figures = nlohmann::json::parse(last, nullptr, false);
  w.ok = exited_ok && !w.figures.is_discarded() && w.figures.contains("seconds");
  return w;
}

DownloadWindow::DownloadWindow() {
  const char* ctl = std::getenv("VORSEL_BENCH_PERF_CTL");
  const char* ack = std::getenv("VORSEL_BENCH_PERF_ACK");
  if (ctl && ack) {
    // Opening a FIFO in one direction blocks until the other end is open, so this waits for perf.
    ctl_ = ::open(ctl, O_WRONLY | O_CLOEXEC);
    ack_ = ::open(ack, O_RDONLY | O_CLOEXEC);
  }
}

DownloadWindow::~DownloadWindow() {
  if (ctl_ >= 0) ::close(ctl_);
  if (ack_ >= 0) ::close(ack_);
}

void DownloadWindow::switch_counting(bool on) {
  // Without the FIFOs, begin() and end() only print their markers.
  if (ctl_ < 0 || ack_ < 0) return;
  const char* command = on ? "enable\n" : "disable\n";
  if (::write(ctl_, command, std::strlen(command)) < 0) return;
  // perf answers "ack\n" (and a NUL, read as the next answer's first byte).
  for (char c = 0; ::read(ack_, &c, 1) == 1 && c != '\n';) {
  }
}

void DownloadWindow::begin() {
  switch_counting(true);
  // Flushed at once because stdout into a pipe is fully buffered, and a late marker would start
  // the sampling late.
  std::printf("downloading %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
}

void DownloadWindow::end() {
  std::printf("downloaded\n");
  std::fflush(stdout);
  switch_counting(false);
}

long rss_anon_kib() { return status_field_kib("/proc/self/status", "RssAnon:"); }

}  // namespace vorsel::bench
