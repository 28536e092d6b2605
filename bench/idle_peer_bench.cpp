// What an idle connected peer costs a node: a seed node and 16 peers run in a child process,
// the measured node in this one; all of them have the seed as their only bootstrap peer and
// find each other through its rendezvous point, so the measured node and each peer dial
// each other. Once all has settled, prints the measured node's heap and RSS growth per peer
// (over all 16, and at the margin from 4 to 16) and the TCP connections it holds per peer,
// against libtorrent's RSS growth per connected idle peer measured the same way in the same
// run (bench/libtorrent_idle_peers.py, run beside ours: memory, not time, is measured).
// Never fails on the figures.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "bench/cpu_set.hpp"
#include "engine/src/dht/event_loop.hpp"
#include "engine/src/dht/start_dht.hpp"
#include "engine/src/lib/log.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libp2p::Multiaddr;
using libp2p::PeerId;
using namespace vorsel;
using namespace std::chrono_literals;
using vorsel::bench::current_cpu_list;
using vorsel::bench::pin_to_requested_cpus;

constexpr int kPeers = 16;
constexpr int kFirstPeers = 4;    // the margin is the cost of the peers after these
constexpr double kTargetKiB = 64;  // the budget per idle peer

struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Io(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Io() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

struct Node {
  std::shared_ptr<NodeStopper> stopper = std::make_shared<NodeStopper>();
  std::optional<DhtHandle> handle;
  std::string addr;
};

std::unique_ptr<Node> start_node(Io& io, const fs::path& dir, const std::vector<std::string>& seeds) {
  auto n = std::make_unique<Node>();
  fs::create_directories(dir / "chunks");
  DhtConfig c;
  c.storage_dir = dir.string();
  c.listen_port = free_port();
  c.privacy_mode = PrivacyMode::Normal;
  c.bootstrap_addrs = seeds;
  auto r = io.run(start_dht(c, NodeOptions{n->stopper}));
  if (!r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().full().c_str());
    std::exit(1);
  }
  n->handle = std::move(*r);
  n->addr = "/ip4/127.0.0.1/tcp/" + std::to_string(c.listen_port) + "/p2p/" + n->handle->peer_id;
  return n;
}

void stop_all(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) n->stopper->stop();
  for (auto& n : nodes) n->stopper->wait_finished(10s);
  nodes.clear();
}

// Sockets this process holds: the hub's listener(s) and connections.
int open_sockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

struct Memory {
  double heap_kib;
  double rss_kib;
};

Memory memory() {
  struct mallinfo2 mi = ::mallinfo2();
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return {static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0,
          static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0};
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The child: the seed, whose address it prints; then, for each line "N" on its standard
// input, nodes with the seed as bootstrap peer until there are N, printing "ready" once
// each has identified the seed. Runs until its standard input closes.
int run_peers(const fs::path& root) {
  Io io(2);
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(start_node(io, root / "seed", {}));
  const std::string seed = nodes[0]->addr;
  const auto seed_id = *PeerId::from_string(nodes[0]->handle->peer_id);
  std::printf("%s\n", seed.c_str());
  std::fflush(stdout);
  for (std::string line; !(line = read_line(STDIN_FILENO)).empty();) {
    const std::size_t first_new = nodes.size();
    const std::size_t total = std::strtoul(line.c_str(), nullptr, 10) + 1;  // and the seed
    while (nodes.size() < total)
      nodes.push_back(start_node(io, root / ("peer" + std::to_string(nodes.size())), {seed}));
    for (size_t i = first_new; i < nodes.size(); ++i) {
      auto r = io.run(nodes[i]->handle->client.wait_for_identify(seed_id, 30));
      if (!r) {
        std::fprintf(stderr, "identify: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
  }
  stop_all(nodes);
  return 0;
}

// Idle: the peers and the measured node have met through the seed (a discovery round of
// 10 s, after which either side may dial the other once more) and the connection count has
// stopped moving. Returns the sockets held then.
int settle_connections() {
  const auto start = Clock::now();
  int last = open_sockets();
  auto stable_since = Clock::now();
  while (Clock::now() - start < 40s) {
    std::this_thread::sleep_for(250ms);
    const int now = open_sockets();
    if (now != last) last = now, stable_since = Clock::now();
    if (Clock::now() - start > 12s && Clock::now() - stable_since > 3s) break;
  }
  return last;
}

// libtorrent's figures, from bench/libtorrent_idle_peers.py started with start_libtorrent.
struct LibtorrentRun {
  FILE* pipe = nullptr;
  fs::path workdir;
};

LibtorrentRun start_libtorrent(const fs::path& root) {
  LibtorrentRun run;
  const std::string python = VORSEL_BENCH_PYTHON;
  if (python.empty()) return run;
  run.workdir = root / "libtorrent";
  fs::create_directories(run.workdir);
  const std::string command = "'" + python + "' '" VORSEL_LIBTORRENT_IDLE_SCRIPT "' --peers " +
                              std::to_string(kPeers) + " --first " + std::to_string(kFirstPeers) +
                              " --workdir '" + run.workdir.string() + "' 2>&1";
  run.pipe = ::popen(command.c_str(), "r");
  return run;
}

// The figures' JSON, or the reason there is none. Waits for the run to end.
nlohmann::json finish_libtorrent(LibtorrentRun& run) {
  if (!run.pipe) return {{"error", "no Python interpreter for python3-libtorrent found"}};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, run.pipe)) > 0;) out.append(buf, n);
  const bool ok = ::pclose(std::exchange(run.pipe, nullptr)) == 0;
  const std::size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  auto j = nlohmann::json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  if (!ok || j.is_discarded() || !j.contains("rss_all_kib"))
    return {{"error", "the libtorrent run failed (python3-libtorrent: scripts/install-deps.sh --test): " + out}};
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  log::install([](log::Level, std::string_view, std::string_view) {}, log::Level::error);
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  if (argc == 3 && std::strcmp(argv[1], "--peers") == 0) return run_peers(argv[2]);

  const fs::path root = fs::temp_directory_path() / ("vorsel-idle-peer-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  if (!pin_to_requested_cpus()) return std::fprintf(stderr, "idle_peer_bench: VORSEL_BENCH_CPUS not applicable\n"), 1;
  LibtorrentRun libtorrent = start_libtorrent(root);
  int status = 0;
  {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return std::perror("pipe"), 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--peers", (root / "peers").string()};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), &fa, nullptr, cargs.data(), environ) != 0) return std::perror("spawn"), 1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);

    Io io(2);
    std::vector<std::unique_ptr<Node>> measured;
    const std::string seed = read_line(from_child[0]);
    if (seed.empty()) return std::fprintf(stderr, "idle_peer_bench: no seed\n"), 1;
    measured.push_back(start_node(io, root / "measured", {seed}));
    const auto seed_id = *Multiaddr::parse(seed)->last_peer_id();
    if (!io.run(measured[0]->handle->client.wait_for_identify(seed_id, 30))) return 1;
    std::this_thread::sleep_for(1s);  // the seed's exchanges done, start-up allocations made
    ::malloc_trim(0);
    const Memory before = memory();
    const int sockets_before = open_sockets();

    auto add_peers = [&](int total) {
      const std::string line = std::to_string(total) + "\n";
      return ::write(to_child[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             read_line(from_child[0]) == "ready";
    };
    if (!add_peers(kFirstPeers)) {
      std::fprintf(stderr, "idle_peer_bench: peers did not come up\n");
      status = 1;
    } else {
      settle_connections();
      ::malloc_trim(0);
      const Memory first = memory();
      if (!add_peers(kPeers)) {
        std::fprintf(stderr, "idle_peer_bench: peers did not come up\n");
        status = 1;
      } else {
        const int last = settle_connections();
        ::malloc_trim(0);
        const Memory after = memory();
        const double conns = static_cast<double>(last - sockets_before) / kPeers;
        const double heap = (after.heap_kib - before.heap_kib) / kPeers;
        const double rss = (after.rss_kib - before.rss_kib) / kPeers;
        const double margin = (after.rss_kib - first.rss_kib) / (kPeers - kFirstPeers);
        std::printf("idle peers  %d nodes and the measured one meet through one seed; CPUs %s\n", kPeers,
                    current_cpu_list().c_str());
        std::printf("connections %.2f TCP connections per peer at the measured node (target 1)\n", conns);
        std::printf("memory      heap %.1f KiB per idle peer (%.2fx the %.0f KiB budget); RSS %.1f KiB per idle "
                    "peer, %.1f KiB each from %d to %d peers\n",
                    heap, heap / kTargetKiB, kTargetKiB, rss, margin, kFirstPeers, kPeers);
        const nlohmann::json lt = finish_libtorrent(libtorrent);
        if (lt.contains("error")) {
          std::printf("libtorrent  skipped: %s\n", lt["error"].get<std::string>().c_str());
        } else {
          const double lt_before = lt["rss_before_kib"].get<double>();
          const double lt_rss = (lt["rss_all_kib"].get<double>() - lt_before) / kPeers;
          const double lt_margin = (lt["rss_all_kib"].get<double>() - lt["rss_first_kib"].get<double>()) /
                                   (kPeers - kFirstPeers);
          std::printf("libtorrent  %s, same run, same measure: RSS %.1f KiB per idle peer, %.1f KiB each from %d "
                      "to %d peers (%d of %d connected); CPUs %s\n",
                      lt.value("libtorrent", "?").c_str(), lt_rss, lt_margin, kFirstPeers, kPeers,
                      lt.value("connected_all", 0), kPeers, lt.value("cpus", "?").c_str());
          // A growth of a page or less is no figure to divide by.
          auto ratio = [](double ours, double theirs) {
            return theirs >= 4.0 ? std::to_string(ours / theirs).substr(0, 5) + "x" : std::string("n/a");
          };
          std::printf("ratio       RSS per idle peer ours / libtorrent's: %s (target <= 1); at the margin %s\n",
                      ratio(rss, lt_rss).c_str(), ratio(margin, lt_margin).c_str());
        }
      }
    }
    ::close(to_child[1]);
    ::waitpid(child, nullptr, 0);
    ::close(from_child[0]);
    stop_all(measured);
  }
  if (libtorrent.pipe) finish_libtorrent(libtorrent);  // its folder is removed next
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
