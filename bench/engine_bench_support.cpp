/*
 * The figures use this code to make test data, sample the process's memory and CPU time, and time
 * the phases of a share or download. Memory and CPU come from text files under /proc, so those
 * readings depend on Linux. For the phases, the process logger hands each line to on_line, which
 * stamps it and keeps the wanted ones while recording; stop_recording then gives them to the
 * caller, who searches them with first_line. One mutex guards the kept lines, the recording flag
 * and the set of identified peers.
 */
#include "bench/engine_bench_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/src/lib/log.hpp"

namespace vorsel::bench {

TempDir::TempDir() {
  std::string t = (fs::temp_directory_path() / "vorsel-bench-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs a writable string, and the path is taken
  // from it only afterwards.
  if (::mkdtemp(t.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  path = t;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

void random_file(const fs::path& p, std::size_t bytes, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  while (bytes > 0) {
    for (auto& w : block) w = gen();
    // The last block is cut to what is left: for 4096 bytes a whole block is generated but only
    // its first 4096 bytes are written.
    const std::size_t n = std::min(bytes, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

double seconds_since(Clock::time_point t) { return seconds_between(t, Clock::now()); }

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The kernel's high-water mark does not fall when memory is freed, so a later reading shows growth
// only if the earlier peak was passed.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted from its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space after it puts the stream at field 3, which is why the
  // count starts there.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool wait_until_idle(std::chrono::seconds limit, pid_t also) {
  const auto used = [also] { return process_cpu_seconds() + (also == 0 ? 0.0 : process_cpu_seconds(also)); };
  const auto end = Clock::now() + limit;
  // The limit is checked only before a sample, so the wait can overrun it by about one 200 ms
  // sample.
  while (Clock::now() < end) {
    const double before = used();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (used() - before < 0.010) return true;
  }
  return false;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // The zeroed address asks for port 0, so the system picks one and getsockname reads it back; on
  // failure the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  // For 1, 2, 3, 4 the middle index is 2, giving (2 + 3) / 2 = 2.5.
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::size_t big_file_mib() {
  std::size_t mib = 64;
  if (const char* v = std::getenv("VORSEL_BENCH_BIG_MIB"); v && std::strtoul(v, nullptr, 10) > 0)
    mib = std::strtoul(v, nullptr, 10);
  return std::min<std::size_t>(mib, 240);
}

bool same_contents(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // If just one size fails, its error value differs from the real size; if both fail, they match
  // and ec catches it.
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

LogTimeline& LogTimeline::install() {
  static LogTimeline* timeline = [] {
    auto* t = new LogTimeline();  // lives as long as the process logger that refers to it
    const char* echo = std::getenv("ENGINE_BENCH_LOG");
    t->echo_all_ = echo != nullptr;
    // ENGINE_BENCH_LOG=debug echoes the debug lines too.
    const bool debug = echo != nullptr && std::string_view(echo) == "debug";
    // The echo flag is set before this call because on_line reads it without the lock.
    log::install([t](log::Level level, std::string_view target, std::string_view m) {
      t->on_line(static_cast<int>(level), target, m);
    }, debug ? log::Level::debug : log::Level::info);
    return t;
  }();
  return *timeline;
}

void LogTimeline::start_recording() {
  std::lock_guard lock(mu_);
  lines_.clear();
  recording_ = true;
}

std::vector<LogLine> LogTimeline::stop_recording() {
  std::lock_guard lock(mu_);
  recording_ = false;
  // The vector is moved out while the lock is still held; start_recording clears whatever state
  // the move leaves.
  return std::move(lines_);
}

bool LogTimeline::wait_for_identified_peers(std::size_t peers, Clock::duration limit) {
  std::unique_lock lock(mu_);
  // The wait releases the mutex, so on_line can add peers meanwhile.
  return identified_changed_.wait_for(lock, limit, [&] { return identified_.size() >= peers; });
}

void LogTimeline::on_line(int level, std::string_view target, std::string_view m) {
  // Taken before any printing or locking, so neither delays the recorded time.
  const auto now = Clock::now();
  if (echo_all_ || level == static_cast<int>(log::Level::error))
    std::fprintf(stderr, "%8.3f %.*s: %.*s\n", seconds_between(started_, now), static_cast<int>(target.size()),
                 target.data(), static_cast<int>(m.size()), m.data());
  // "[dht] identify received from <peer>: <n> addresses, ..."
  constexpr std::string_view kIdentified = "[dht] identify received from ";
  if (m.starts_with(kIdentified)) {
    const std::string_view peer = m.substr(kIdentified.size(), m.find(':', kIdentified.size()) - kIdentified.size());
    // This lock ends with the block; the mutex is not recursive, and the recording step below
    // locks it again.
    std::lock_guard lock(mu_);
    if (identified_.emplace(peer).second) identified_changed_.notify_all();
  }
  const bool wanted = target == log::kEngine || m.starts_with("[dht] identify complete") ||
                      m.starts_with("[dht] chunk request from") || m.starts_with("[dht] serving chunk");
  if (!wanted) return;
  std::lock_guard lock(mu_);
  if (recording_) lines_.push_back({now, std::string(target), std::string(m)});
}

// The result points into `lines`, so it holds only while that vector lives unchanged. `index` is
// written only on a match; pass it plus one as `from` to find the next.
const LogLine* first_line(const std::vector<LogLine>& lines, std::string_view prefix, std::size_t from,
                          std::size_t* index) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].message.starts_with(prefix)) {
      if (index) *index = i;
      return &lines[i];
    }
  return nullptr;
}

Result<void> BenchEngine::start(std::uint16_t port, const std::vector<std::string>& bootstrap) {
  EngineConfig c;
  c.data_dir = dir.path.string();
  c.listen_port = port;
  c.bootstrap_addrs = bootstrap;
  c.quota_bytes = 64ULL << 30;
  // Keeps the requested port, not the one actually bound, so after a start with 0 address() would
  // contain port 0.
  listen_port = port;
  return handle.start_with_config(c);
}

std::string BenchEngine::address() const {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(listen_port) + "/p2p/" + handle.stats().peer_id.value_or("");
}

}  // namespace vorsel::bench
