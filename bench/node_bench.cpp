// Figures of the peer-to-peer node over loopback. Prints; never fails on speed.
//
//   rtt       one 262,144-byte chunk request, connected and identified: median and p99
//   serve     chunks served per second by one node to 1, 4 and 16 requesting nodes
//   kad       latency of a Kademlia lookup that the serving node takes part in, idle and
//             while it serves at full rate to 16 nodes (the loop must stay responsive)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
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

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libp2p::Bytes;
using libp2p::PeerId;
using namespace vorsel;
using namespace std::chrono_literals;

constexpr size_t kChunkSize = 262'144;

// The work guard keeps run() from returning while no coroutine is queued, so the threads are still
// there for the next run() call. It needs io to be constructed first, hence the member order.
struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Io(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Io() {
    // stop() makes the threads leave run() without waiting for operations still pending. The joins
    // must come before the vector is destroyed, since destroying a joinable std::thread terminates
    // the process.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until a pool thread has finished the task, and rethrows what the
    // task threw. Call it from outside the pool, because a pool thread waiting here could not run
    // handlers.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

// Binding port 0 lets the system pick the port. The acceptor closes on return, which releases the
// number for the node to bind.
uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

struct Node {
  fs::path dir;
  std::shared_ptr<NodeStopper> stopper = std::make_shared<NodeStopper>();
  std::optional<DhtHandle> handle;
  std::string addr;
  // Dereferences the handle, so it is valid only once start_node has filled it.
  PeerId id() const { return *PeerId::from_string(handle->peer_id); }
};

// Blocks until the node runs, so the address it returns can seed the nodes started next. With no
// seeds the node has nothing to bootstrap from, as for the server.
std::unique_ptr<Node> start_node(Io& io, const fs::path& root, const std::vector<std::string>& seeds, int index) {
  auto n = std::make_unique<Node>();
  n->dir = root / ("node" + std::to_string(index));
  fs::create_directories(n->dir / "chunks");
  DhtConfig c;
  c.storage_dir = n->dir.string();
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

// Signals every node before waiting for any, so the shutdowns overlap instead of adding up. The Io
// threads must still be running here to carry them out.
void stop_all(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) n->stopper->stop();
  for (auto& n : nodes) n->stopper->wait_finished(10s);
  std::this_thread::sleep_for(200ms);
  nodes.clear();
}

// Sorts its own copy and takes the element at the rounded-down index p * (n - 1). With 100 samples
// p99 reads index 98, the second largest, and the median index 49. An empty input gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))];
}

// Keeps one request in flight and looks at the flag only between requests, so it ends after the
// current one completes. The arguments are taken by value because the coroutine outlives the loop
// iteration that spawned it. ids must not be empty, as its size is the divisor below.
asio::awaitable<void> request_loop(DhtClient client, PeerId server, std::vector<std::string> ids,
                                   std::shared_ptr<std::atomic<bool>> run, std::shared_ptr<std::atomic<size_t>> served) {
  size_t i = 0;
  while (*run) {
    ChunkRequest req;
    req.chunk_id = ids[i++ % ids.size()];
    auto r = co_await client.request_chunk(server, std::move(req));
    // A failed or short answer is not counted, and the loop goes straight on to the next id.
    if (r && r->size() == kChunkSize) ++*served;
  }
}

}  // namespace

int main() {
  log::install([](log::Level, std::string_view, std::string_view) {}, log::Level::error);
  const fs::path root = fs::temp_directory_path() / ("vorsel-node-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  // Starts its threads after the environment has been changed, since setenv is not safe next to
  // threads that read it. Declared before the nodes, so on an early return they are destroyed
  // first.
  Io io(4);

  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(start_node(io, root, {}, 0));
  // The reference survives the later push_back calls because the vector moves the unique_ptr and
  // not the Node.
  Node& server = *nodes[0];
  // Chunks the server serves from disk.
  std::vector<std::string> ids;
  // The fixed seed gives the same ids and contents on each run.
  std::mt19937 rng(1);
  for (int k = 0; k < 16; ++k) {
    std::string id(64, '0');
    for (auto& c : id) c = "0123456789abcdef"[rng() % 16];
    Bytes data(kChunkSize);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything asks for it.
    std::ofstream(server.dir / "chunks" / (id + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ids.push_back(id);
  }
  // Nodes 1 to 16 are the requesters. Node 17 requests no chunks and is kept for the lookups, so
  // its latency shows the server's load and not its own.
  for (int i = 1; i <= 17; ++i) nodes.push_back(start_node(io, root, {server.addr}, i));
  for (int i = 1; i <= 17; ++i) {
    // Waiting here keeps connection setup out of the figures below.
    auto r = io.run(nodes[i]->handle->client.wait_for_identify(server.id(), 30));
    if (!r) {
      std::fprintf(stderr, "identify: %s\n", r.error().message().c_str());
      return 1;
    }
  }

  // ---- rtt
  {
    std::vector<double> ms;
    auto& client = nodes[1]->handle->client;
    for (int i = 0; i < 100; ++i) {
      ChunkRequest req;
      req.chunk_id = ids[i % ids.size()];
      auto t0 = Clock::now();
      auto r = io.run(client.request_chunk(server.id(), std::move(req)));
      if (!r) return std::fprintf(stderr, "rtt: %s\n", r.error().message().c_str()), 1;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // One chunk is 0.25 MiB, so a median of 5 ms gives 0.25 / 0.005 = 50 MiB/s.
    std::printf("rtt      262144-byte chunk: median %.2f ms, p99 %.2f ms (%.1f MiB/s one at a time)\n", pct(ms, 0.5),
                pct(ms, 0.99), kChunkSize / 1048576.0 / (pct(ms, 0.5) / 1000));
  }

  // Runs the lookups one after another. Failed ones are left out, so the result can hold fewer
  // values than samples, or none.
  auto kad_latency = [&](int samples) {
    std::vector<double> ms;
    auto& probe = nodes[17]->handle->client;
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      auto r = io.run(probe.get("bench:absent"));  // asks every closest peer, the server among them
      if (r) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
  };
  auto idle = kad_latency(30);
  std::printf("kad      record lookup, idle: median %.2f ms, p99 %.2f ms\n", pct(idle, 0.5), pct(idle, 0.99));

  // ---- serve: requesters 1..n loop on requests for a fixed time
  for (int n : {1, 4, 16}) {
    // Each round gets its own flag and counter, shared with the coroutines that use them.
    auto run = std::make_shared<std::atomic<bool>>(true);
    auto served = std::make_shared<std::atomic<size_t>>(0);
    std::vector<std::future<void>> loops;
    for (int i = 1; i <= n; ++i)
      for (int s = 0; s < 4; ++s)  // a few requests in flight per requester
        loops.push_back(asio::co_spawn(io.io, request_loop(nodes[i]->handle->client, server.id(), ids, run, served),
                                       asio::use_future));
    const auto window = 3s;
    // Lets the requests get going before the count starts, so the ramp-up is not measured.
    std::this_thread::sleep_for(500ms);
    const size_t before = *served;
    auto t0 = Clock::now();
    std::vector<double> busy;
    // The lookups run inside the window while the request loops are active. If they take 4 s, the
    // rest is -1 s, nothing more is slept and the rate is divided by the real 4 s.
    if (n == 16) busy = kad_latency(30);
    auto rest = window - (Clock::now() - t0);
    if (rest > 0s) std::this_thread::sleep_for(rest);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read before the flag is cleared, so chunks that arrive while the loops wind down are not
    // counted.
    const size_t count = *served - before;
    *run = false;
    // Waits for the last request of each loop, so no load carries over into the next round.
    for (auto& f : loops) f.get();
    std::printf("serve    %2d requesting nodes: %.0f chunks/s (%.1f MiB/s)\n", n, count / secs,
                count * kChunkSize / 1048576.0 / secs);
    if (n == 16)
      std::printf("kad      record lookup while serving 16 nodes: median %.2f ms, p99 %.2f ms (%.1fx idle median)\n",
                  pct(busy, 0.5), pct(busy, 0.99), pct(idle, 0.5) > 0 ? pct(busy, 0.5) / pct(idle, 0.5) : 0.0);
  }

  stop_all(nodes);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(root, ec);
  return 0;
}
