// A network of many engines on one machine, as many users would make it: N engines, each in
// a process of its own on 127.0.0.1, every one bootstrapping from the first. They join, then
// idle; then one of them shares a file, 20 others search for it and 5 others download it.
// Prints, per idle engine, its TCP connections, its CPU time per minute and its resident
// memory (medians and the largest), and the share time, the search latency and how many
// searches found the file, and the download times. Prints; never fails on figures.
//
//   VORSEL_BENCH_SCALE        engines (default 50, what CI runs; 200 for the full size)
//   VORSEL_BENCH_SCALE_IDLE_S length of the idle measurement (default 30 s)
//   VORSEL_BENCH_SCALE_SETTLE_S  longest wait for the connections to settle (default 60 s; 180 s
//                             for a network larger than the engines' connection bound)
//   VORSEL_BENCH_SCALE_PERF   with a path: `perf record` (call graphs) of one idle engine into it
//   VORSEL_BENCH_SCALE_LOGS   with a folder: each engine's log lines (debug ones too with
//                             ENGINE_BENCH_LOG=debug) go to engine-<i>.log in it

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/attack_child_process.hpp"
#include "bench/cpu_set.hpp"
#include "bench/engine_bench_support.hpp"
#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/descriptor_limit.hpp"

namespace vorsel::bench {
namespace {

using namespace std::chrono_literals;

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// ---------------------------------------------------------------- one engine, in its child

// Answers, one line each:
//   start <port> [<bootstrap>]    ready <peer id> | error <why>
//   share <path> <title...>       shared <file id> <seconds> | error <why>
//   search <file id> <query...>   searched <seconds> <entries> <1 if the file is among them>
//   download <file id> <path>     downloaded <seconds> | error <why>
// q (or the parent's end) ends the process.
void run_engine(const fs::path& dir, LineReader& commands, int out) {
  if (const char* logs = std::getenv("VORSEL_BENCH_SCALE_LOGS"); logs && *logs) {
    const fs::path log_file = fs::path(logs) / (dir.filename().string() + ".log");
    if (std::freopen(log_file.c_str(), "w", stderr)) {
      if (!std::getenv("ENGINE_BENCH_LOG")) ::setenv("ENGINE_BENCH_LOG", "info", 1);
    }
  }
  LogTimeline::install();
  raise_descriptor_limit();
  EngineHandle engine;
  while (auto line = commands.next()) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "q") break;
    std::string reply;
    if (cmd == "start") {
      EngineConfig c;
      c.data_dir = dir.string();
      c.quota_bytes = 8ULL << 30;
      std::string seed;
      in >> c.listen_port >> seed;
      if (!seed.empty()) c.bootstrap_addrs.push_back(seed);
      if (auto r = engine.start_with_config(c); !r) reply = "error " + r.error().full();
      else reply = "ready " + engine.stats().peer_id.value_or("");
    } else if (cmd == "share") {
      std::string path, title;
      in >> path;
      std::getline(in >> std::ws, title);
      const auto t0 = Clock::now();
      auto r = engine.share_file(path, title);
      reply = r ? "shared " + *r + " " + std::to_string(seconds_since(t0)) : "error " + r.error().full();
    } else if (cmd == "search") {
      std::string file_id, query;
      in >> file_id;
      std::getline(in >> std::ws, query);
      const auto t0 = Clock::now();
      auto r = engine.search(query);
      const double took = seconds_since(t0);
      if (!r) {
        reply = "error " + r.error().full();
      } else {
        const bool found = std::ranges::any_of(*r, [&](const SearchEntry& e) { return e.file_id == file_id; });
        reply = "searched " + std::to_string(took) + " " + std::to_string(r->size()) + " " + (found ? "1" : "0");
      }
    } else if (cmd == "download") {
      std::string file_id, path;
      in >> file_id >> path;
      const auto t0 = Clock::now();
      auto r = engine.download_to_path(file_id, path);
      reply = r ? "downloaded " + std::to_string(seconds_since(t0)) : "error " + r.error().full();
    } else {
      reply = "error unknown command " + cmd;
    }
    write_line(out, one_line(reply));
  }
  ::_exit(0);  // the engine's threads end with the process
}

// ---------------------------------------------------------------- what the parent reads of a child

// One of the process's memory figures in /proc/<pid>/status ("VmRSS", "RssAnon"), in MiB.
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}

// The socket inodes of established TCP connections on this machine (IPv4 and IPv6).
std::set<unsigned long> established_tcp_inodes() {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state == "01") out.insert(inode);
    }
  }
  return out;
}

// How many of the process's descriptors are established TCP connections.
std::size_t connections_of(pid_t pid, const std::set<unsigned long>& established) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    if (established.contains(std::strtoul(target.c_str() + 8, nullptr, 10))) ++n;
  }
  return n;
}

struct Spread {
  double median = 0, max = 0;
};
Spread spread(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {bench::median(v), *std::max_element(v.begin(), v.end())};
}

// ---------------------------------------------------------------- the network

class Network {
 public:
  // Forks the `n` children before the caller has started any thread.
  Network(const fs::path& root, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const fs::path dir = root / ("engine-" + std::to_string(i));
      children_.push_back(
          std::make_unique<ChildProcess>([dir](LineReader& in, int out) { run_engine(dir, in, out); }));
    }
  }
  ~Network() {
    // Every child is told at once; each is then waited for.
    for (auto& c : children_) c->send("q");
    children_.clear();
  }

  std::size_t size() const { return children_.size(); }
  ChildProcess& operator[](std::size_t i) { return *children_[i]; }

  // Sends each command to its engine at once, then collects the answers in the same order.
  std::vector<std::string> ask_all(const std::vector<std::pair<std::size_t, std::string>>& commands,
                                   std::chrono::seconds limit) {
    for (const auto& [i, cmd] : commands) children_[i]->send(cmd);
    std::vector<std::string> replies;
    for (const auto& [i, cmd] : commands) replies.push_back(children_[i]->reply(limit));
    return replies;
  }

  std::vector<double> connections() {
    const auto established = established_tcp_inodes();
    std::vector<double> out;
    for (auto& c : children_) out.push_back(static_cast<double>(connections_of(c->pid(), established)));
    return out;
  }
  std::vector<double> cpu_seconds() {
    std::vector<double> out;
    for (auto& c : children_) out.push_back(process_cpu_seconds(c->pid()));
    return out;
  }
  // Resident memory, or with "RssAnon" the part of it that is the engine's own (the rest are
  // the program's and the libraries' pages, which every engine shares).
  std::vector<double> resident(std::string_view field = "VmRSS") {
    std::vector<double> out;
    for (auto& c : children_) out.push_back(status_mib(c->pid(), field));
    return out;
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// How busy the CPUs this benchmark runs on are, whoever keeps them busy: busy time over all
// time between two readings, summed over those CPUs.
struct CpuLoad {
  unsigned long long busy = 0, total = 0;
  static CpuLoad now() {
    const cpu_set_t mine = current_cpus();
    std::ifstream in("/proc/stat");
    std::string line;
    CpuLoad m;
    while (std::getline(in, line)) {
      int cpu = -1;
      if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &mine)) continue;
      std::istringstream f(line.substr(line.find(' ')));
      unsigned long long v = 0;
      for (int i = 0; i < 8 && f >> v; ++i) {
        m.total += v;
        if (i != 3 && i != 4) m.busy += v;  // idle and iowait
      }
    }
    return m;
  }
  double busy_share_since(const CpuLoad& before) const {
    return total > before.total ? static_cast<double>(busy - before.busy) / static_cast<double>(total - before.total) : 0;
  }
};

int run(std::size_t n) {
  const auto idle_for = std::chrono::seconds(env_count("VORSEL_BENCH_SCALE_IDLE_S", 30));
  // Past the engines' connection bound the count only falls once the connections are older
  // than the connection manager's grace period (60 s), so a steady count before that says
  // nothing: such a network is given the grace period and a trim round first.
  const bool trimmed = n - 1 > kConnectionHighWater;
  const auto least_settle = trimmed ? 80s : 0s;
  const auto settle_for = std::chrono::seconds(env_count("VORSEL_BENCH_SCALE_SETTLE_S", trimmed ? 180 : 60));
  constexpr std::size_t kFileMiB = 4;
  TempDir root;
  const fs::path file = root.path / "scale.bin";
  random_file(file, kFileMiB << 20, 28);
  const std::uint16_t seed_port = free_port();
  // No thread may exist yet: the engines fork off here.
  Network net(root.path, n);
  LogTimeline::install();
  std::printf("scale: %zu engines, one process each, on CPUs %s (load average %.1f at the start)\n", n,
              current_cpu_list().c_str(), load_average());

  // ---- joining
  const auto t_join = Clock::now();
  const std::string first = net[0].ask("start " + std::to_string(seed_port), 120s);
  if (first.rfind("ready ", 0) != 0) return std::printf("scale: the first engine: %s\n", first.c_str()), 1;
  const std::string seed = "/ip4/127.0.0.1/tcp/" + std::to_string(seed_port) + "/p2p/" + first.substr(6);
  std::vector<std::pair<std::size_t, std::string>> starts;
  for (std::size_t i = 1; i < n; ++i) starts.emplace_back(i, "start 0 " + seed);
  std::size_t started = 1;
  for (const auto& r : net.ask_all(starts, 180s)) {
    if (r.rfind("ready ", 0) == 0) ++started;
    else std::printf("scale: an engine did not start: %s\n", r.empty() ? "no answer" : r.c_str());
  }
  const double start_s = seconds_since(t_join);
  if (started < n) return 1;

  // The connections settle: discovery rounds run every 10 s, so the count is sampled every 5 s
  // until two samples in a row have not moved the median, or the wait is over.
  std::vector<double> conns = net.connections();
  double last_median = median(conns);
  int steady = 0;
  while (seconds_since(t_join) < static_cast<double>(settle_for.count()) &&
         (steady < 2 || seconds_since(t_join) < static_cast<double>(least_settle.count()))) {
    std::this_thread::sleep_for(5s);
    conns = net.connections();
    const double m = median(conns);
    steady = m == last_median ? steady + 1 : 0;
    last_median = m;
  }
  const double join_s = seconds_since(t_join);

  // ---- idle
  const auto machine_before = CpuLoad::now();
  const auto cpu_before = net.cpu_seconds();
  const auto t_idle = Clock::now();
  std::optional<pid_t> perf_pid;
  if (const char* perf_out = std::getenv("VORSEL_BENCH_SCALE_PERF"); perf_out && *perf_out) {
    // One engine in the middle of the network, recorded for the whole idle time.
    const std::string cmd = "perf record -q -F 499 --call-graph dwarf,32768 -o " + std::string(perf_out) + " -p " + std::to_string(net[n / 2].pid()) +
                            " -- sleep " + std::to_string(idle_for.count()) + " >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) == 0) perf_pid = net[n / 2].pid();
  }
  // Connections opened while the network idles (both ends of one are on this machine): the
  // established ones are listed every second, and those not seen before are new.
  std::set<unsigned long> seen = established_tcp_inodes();
  const std::size_t at_start = seen.size();
  while (Clock::now() < t_idle + idle_for) {
    std::this_thread::sleep_for(1s);
    seen.merge(established_tcp_inodes());
  }
  const double idle_s = seconds_since(t_idle);
  const double opened_per_20s = static_cast<double>(seen.size() - at_start) / 2.0 * 20.0 / idle_s;
  const auto cpu_after = net.cpu_seconds();
  const double machine_busy = CpuLoad::now().busy_share_since(machine_before);
  std::vector<double> cpu_per_minute;
  for (std::size_t i = 0; i < n; ++i) cpu_per_minute.push_back((cpu_after[i] - cpu_before[i]) * 60.0 / idle_s);
  const auto idle_conns = net.connections();
  const auto rss = net.resident();
  const auto anonymous = net.resident("RssAnon");
  std::vector<double> others_cpu(cpu_per_minute.begin() + 1, cpu_per_minute.end());
  std::vector<double> others_conns(idle_conns.begin() + 1, idle_conns.end());
  std::vector<double> others_rss(rss.begin() + 1, rss.end());
  std::vector<double> others_anonymous(anonymous.begin() + 1, anonymous.end());

  // ---- one share, searched for and downloaded
  std::mt19937 rng(std::random_device{}());
  const std::string token = "scalebench" + std::to_string(rng() % 1'000'000);
  const std::size_t sharer = n - 1;
  const std::string shared = net[sharer].ask("share " + file.string() + " " + token + " video", 180s);
  char file_id[128] = {};
  double share_s = 0;
  if (std::sscanf(shared.c_str(), "shared %127s %lf", file_id, &share_s) != 2)
    return std::printf("scale: the share failed: %s\n", shared.empty() ? "no answer" : shared.c_str()), 1;

  // Searchers and downloaders are spread over the network, none of them the sharer.
  const std::size_t searchers = std::min<std::size_t>(20, n > 2 ? n - 2 : 0);
  const std::size_t downloaders = std::min<std::size_t>(5, n > 2 ? n - 2 : 0);
  std::vector<std::pair<std::size_t, std::string>> searches, downloads;
  for (std::size_t k = 0; k < searchers; ++k)
    searches.emplace_back(1 + k * (n - 2) / searchers, "search " + std::string(file_id) + " " + token);
  for (std::size_t k = 0; k < downloaders; ++k) {
    const std::size_t who = 1 + (k * (n - 2) / downloaders + (n - 2) / (2 * downloaders)) % (n - 2);
    downloads.emplace_back(who, "download " + std::string(file_id) + " " +
                                    (root.path / ("download-" + std::to_string(k) + ".bin")).string());
  }
  std::vector<double> search_s;
  std::size_t found = 0;
  std::vector<std::string> failures;
  for (const auto& r : net.ask_all(searches, 60s)) {
    double s = 0;
    std::size_t entries = 0;
    int hit = 0;
    if (std::sscanf(r.c_str(), "searched %lf %zu %d", &s, &entries, &hit) == 3) {
      search_s.push_back(s);
      found += hit ? 1 : 0;
    } else {
      failures.push_back("search: " + (r.empty() ? std::string("no answer") : r));
    }
  }
  std::vector<double> download_s;
  for (const auto& r : net.ask_all(downloads, 120s)) {
    double s = 0;
    if (std::sscanf(r.c_str(), "downloaded %lf", &s) == 1) download_s.push_back(s);
    else failures.push_back("download: " + (r.empty() ? std::string("no answer") : r));
  }
  std::size_t downloaded_intact = 0;
  for (std::size_t k = 0; k < downloaders; ++k)
    if (same_contents(file, root.path / ("download-" + std::to_string(k) + ".bin"))) ++downloaded_intact;

  // ---- the figures
  const Spread c = spread(others_conns), cpu = spread(others_cpu), mem = spread(others_rss);
  const Spread ss = spread(search_s), ds = spread(download_s);
  std::printf("\nscale: %zu engines on loopback, each bootstrapping from the first\n", n);
  std::printf("  joined: all started in %.1f s, connections settled after %.1f s\n", start_s, join_s);
  std::printf("  idle engine (the first, the seed, apart): connections median %.0f, max %.0f\n", c.median, c.max);
  std::printf("  idle network: %.0f connections opened per 20 s (all engines together)\n", opened_per_20s);
  std::printf("  idle engine: CPU %.3f s per minute median, %.3f max (over %.0f s idle); all %zu engines together %.2f s "
              "per minute\n",
              cpu.median, cpu.max, idle_s, n, std::accumulate(cpu_per_minute.begin(), cpu_per_minute.end(), 0.0));
  std::printf("  idle engine: resident %.1f MiB median, %.1f MiB max; of it its own (anonymous) %.1f MiB median, the rest "
              "the program's and libraries' pages every engine shares\n",
              mem.median, mem.max, median(others_anonymous));
  std::printf("  the seed: %.0f connections, CPU %.3f s per minute, resident %.1f MiB\n", idle_conns[0],
              cpu_per_minute[0], rss[0]);
  std::printf("  share of a %zu MiB file: %.3f s\n", kFileMiB, share_s);
  std::printf("  search from %zu engines at once: %zu/%zu found; latency median %.0f ms, max %.0f ms\n", searchers, found,
              searchers, ss.median * 1e3, ss.max * 1e3);
  std::printf("  download from %zu engines at once: %zu/%zu complete and intact; time median %.2f s, max %.2f s\n",
              downloaders, downloaded_intact, downloaders, ds.median, ds.max);
  for (const auto& f : failures) std::printf("    %s\n", f.c_str());
  std::printf("  machine: CPUs %s %.0f %% busy during the idle time (what else runs on them included), load average "
              "%.1f now\n",
              current_cpu_list().c_str(), machine_busy * 100, load_average());
  std::printf("  targets (100 engines, 4 CPUs): connections <= 40, idle CPU <= 0.5 s per minute, resident <= 20 MiB; "
              "(200 engines) 20/20 found, median under 1 s\n");
  if (perf_pid) std::printf("  perf record of engine %zu (pid %d) in %s\n", n / 2, *perf_pid, std::getenv("VORSEL_BENCH_SCALE_PERF"));
  return 0;
}

}  // namespace
}  // namespace vorsel::bench

int main() {
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  ::unsetenv("FORCE_REMOTE_CHUNKS");
  // A child that has died fails the write to its pipe instead of ending this process.
  std::signal(SIGPIPE, SIG_IGN);
  vorsel::raise_descriptor_limit();
  return vorsel::bench::run(vorsel::bench::env_count("VORSEL_BENCH_SCALE", 50));
}
