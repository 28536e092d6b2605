// Latency of a keyword search of 20 tokens in a network of 25 nodes on loopback: plain
// nodes on one small run-time carry the table, one engine shares a file per token, and a
// second engine that joins afterwards searches. It holds none of the keyword records, so
// every token is a record lookup through the network.

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/engine_bench_support.hpp"
#include "bench/engine_figures.hpp"
#include "engine/src/dht/event_loop.hpp"
#include "engine/src/dht/start_dht.hpp"

namespace vorsel::bench {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Plain nodes, all on one run-time of two threads: they only answer the table's queries.
class PlainNodes {
 public:
  PlainNodes() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~PlainNodes() {
    for (auto& n : nodes_) n.stopper->stop();
    for (auto& n : nodes_) n.stopper->wait_finished(10s);
    std::this_thread::sleep_for(200ms);  // the goodbyes go out
    nodes_.clear();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts one more node; `port` 0 lets the system choose.
  Result<void> add(std::uint16_t port, const std::vector<std::string>& seeds) {
    Node& n = nodes_.emplace_back();
    fs::create_directories(root_.path / std::to_string(nodes_.size()) / "chunks");
    DhtConfig c;
    c.storage_dir = (root_.path / std::to_string(nodes_.size())).string();
    c.listen_port = port;
    c.bootstrap_addrs = seeds;
    auto started = asio::co_spawn(io_, start_dht(c, NodeOptions{n.stopper}), asio::use_future).get();
    if (!started) return std::unexpected(started.error());
    n.handle = std::move(*started);
    n.port = port;
    return {};
  }
  std::string address(std::size_t i) const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(nodes_[i].port) + "/p2p/" + nodes_[i].handle->peer_id;
  }

 private:
  struct Node {
    std::shared_ptr<NodeStopper> stopper = std::make_shared<NodeStopper>();
    std::optional<DhtHandle> handle;
    std::uint16_t port = 0;
  };
  TempDir root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<Node> nodes_;
};

}  // namespace

int search_figures(int nodes, int tokens, int rounds) {
  PlainNodes plain;
  if (auto r = plain.add(free_port(), {}); !r) return std::printf("search: node 1: %s\n", r.error().full().c_str()), 1;
  const std::vector<std::string> seeds{plain.address(0)};
  for (int i = 1; i < nodes - 2; ++i)
    if (auto r = plain.add(0, seeds); !r)
      return std::printf("search: node %d: %s\n", i + 1, r.error().full().c_str()), 1;

  BenchEngine sharer;
  if (auto r = sharer.start(0, seeds); !r) return std::printf("search: sharer: %s\n", r.error().full().c_str()), 1;
  TempDir files;
  std::string query;
  for (int k = 0; k < tokens; ++k) {
    const std::string token = "benchword" + std::to_string(100 + k);
    const fs::path file = files.path / (token + ".txt");
    random_file(file, 4096, 100 + k);
    auto id = sharer.handle.share_file(file.string(), token);
    if (!id) return std::printf("search: share: %s\n", id.error().full().c_str()), 1;
    query += token + " ";
  }

  BenchEngine searcher;
  if (auto r = searcher.start(0, seeds); !r) return std::printf("search: searcher: %s\n", r.error().full().c_str()), 1;
  // Until the searcher's table knows the network, a lookup may end without the record:
  // wait for a search that finds every file, then measure.
  const auto ready_by = Clock::now() + 60s;
  std::size_t found = 0;
  while (Clock::now() < ready_by) {
    auto r = searcher.handle.search(query);
    found = r ? r->size() : 0;
    if (found == static_cast<std::size_t>(tokens)) break;
    std::this_thread::sleep_for(200ms);
  }
  if (found != static_cast<std::size_t>(tokens))
    return std::printf("search: only %zu of %d files found after 60 s\n", found, tokens), 1;

  std::vector<double> ms;
  std::size_t short_results = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto r = searcher.handle.search(query);
    const double took = seconds_since(t0) * 1e3;
    if (!r) return std::printf("search: %s\n", r.error().full().c_str()), 1;
    short_results += r->size() != static_cast<std::size_t>(tokens);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("search of %d tokens in a %d-node network: median %.1f ms (%.2f ms a token), fastest %.1f, slowest %.1f "
              "ms over %d searches",
              tokens, nodes, median(ms), median(ms) / tokens, ms.front(), ms.back(), rounds);
  if (short_results) std::printf("; %zu searches missed a file", short_results);
  std::printf("\n");
  return 0;
}

}  // namespace vorsel::bench
