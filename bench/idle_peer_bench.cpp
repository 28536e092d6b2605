// What an idle connected peer costs a node: a seed node and 16 peers run in a child process,
// the measured node in this one; all of them have the seed as their only bootstrap peer and
// find each other through its rendezvous point, so the measured node and each peer dial
// each other. Once all has settled, prints the measured node's heap and RSS growth per peer
// and the TCP connections it holds per peer, against the reference figures below. Never
// fails on the figures.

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
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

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

constexpr int kPeers = 16;
constexpr double kTargetKiB = 64;      // the budget per idle peer
constexpr double kLibtorrentKiB = 29;  // libtorrent's cost of an idle peer, for comparison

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

// The child: the seed, whose address it prints; then, once a line arrives on its standard
// input, kPeers nodes with the seed as bootstrap peer, printing "ready" once each has
// identified the seed. Runs until its standard input closes.
int run_peers(const fs::path& root) {
  Io io(2);
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(start_node(io, root / "seed", {}));
  const std::string seed = nodes[0]->addr;
  const auto seed_id = *PeerId::from_string(nodes[0]->handle->peer_id);
  std::printf("%s\n", seed.c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  for (int i = 0; i < kPeers; ++i) nodes.push_back(start_node(io, root / ("peer" + std::to_string(i)), {seed}));
  for (size_t i = 1; i < nodes.size(); ++i) {
    auto r = io.run(nodes[i]->handle->client.wait_for_identify(seed_id, 30));
    if (!r) {
      std::fprintf(stderr, "identify: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  stop_all(nodes);
  return 0;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  log::install([](log::Level, std::string_view, std::string_view) {}, log::Level::error);
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  if (argc == 3 && std::strcmp(argv[1], "--peers") == 0) return run_peers(argv[2]);

  const fs::path root = fs::temp_directory_path() / ("vorsel-idle-peer-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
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

    if (::write(to_child[1], "\n", 1) != 1) return 1;
    if (read_line(from_child[0]) != "ready") {
      std::fprintf(stderr, "idle_peer_bench: peers did not come up\n");
      status = 1;
    } else {
      // Idle: the peers and the measured node have met through the seed (a discovery round
      // of 10 s) and its connection count has stopped moving.
      const auto start = Clock::now();
      int last = open_sockets();
      auto stable_since = Clock::now();
      while (Clock::now() - start < 40s) {
        std::this_thread::sleep_for(250ms);
        int now = open_sockets();
        if (now != last) last = now, stable_since = Clock::now();
        if (Clock::now() - start > 12s && Clock::now() - stable_since > 3s) break;
      }
      ::malloc_trim(0);
      const Memory after = memory();
      const double conns = static_cast<double>(last - sockets_before) / kPeers;
      const double heap = (after.heap_kib - before.heap_kib) / kPeers;
      const double rss = (after.rss_kib - before.rss_kib) / kPeers;
      std::printf("idle peers  %d nodes and the measured one meet through one seed\n", kPeers);
      std::printf("connections %.2f TCP connections per peer at the measured node (target 1)\n", conns);
      std::printf("memory      heap %.1f KiB per idle peer, RSS %.1f KiB (%.2fx the %.0f KiB budget, %.1fx libtorrent's %.0f KiB)\n",
                  heap, rss, heap / kTargetKiB, kTargetKiB, heap / kLibtorrentKiB, kLibtorrentKiB);
    }
    ::close(to_child[1]);
    ::waitpid(child, nullptr, 0);
    ::close(from_child[0]);
    stop_all(measured);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
