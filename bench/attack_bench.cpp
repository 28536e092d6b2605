// An honest peer's chunk download and stream from an engine that hostile peers flood at the
// same time (bench/attack_floods.hpp), against the same figures without the flood measured
// in the same run (target: at least half of it under every flood), and the serving
// engine's memory: its peak resident growth over its resident size before the flood,
// against the sum of the budgets a flood can fill. Prints; never fails on figures.
//
// The serving engine runs in a child process, so its memory is its own; the honest
// downloader (an engine with its streaming server) and the hostile peers run here. A flood
// lasts at most --flood-cut-s seconds of the honest transfer: a transfer not finished by
// then counts what had arrived (marked *), and the rest comes after the flood has stopped.
//
//   attack_bench [--mib N] [--flood-cut-s N] [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/attack_floods.hpp"
#include "bench/engine_bench_support.hpp"
#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/descriptor_limit.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_config.hpp"

namespace vorsel::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- the serving engine

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// In the child: starts the engine, shares `file`, says "ready <peer id> <file id>", then
// answers one-letter commands: r resets the peak resident size and answers the resident
// size, p answers the peak, q (or the parent's end) ends the process.
[[noreturn]] void serve(const fs::path& dir, std::uint16_t port, const fs::path& file, int in, int out) {
  LogTimeline::install();
  FILE* reply = ::fdopen(out, "w");
  EngineHandle engine;
  EngineConfig c;
  c.data_dir = dir.string();
  c.listen_port = port;
  c.quota_bytes = 64ULL << 30;
  std::string id;
  if (auto r = engine.start_with_config(c); !r) {
    std::fprintf(reply, "error %s\n", r.error().full().c_str());
  } else if (auto shared = engine.share_file(file.string(), "attack bench"); !shared) {
    std::fprintf(reply, "error %s\n", shared.error().full().c_str());
  } else {
    std::fprintf(reply, "ready %s %s\n", engine.stats().peer_id.value_or("").c_str(), shared->c_str());
  }
  std::fflush(reply);
  char cmd = 0;
  while (::read(in, &cmd, 1) == 1 && cmd != 'q') {
    if (cmd == 'r') {
      std::ofstream("/proc/self/clear_refs") << "5";
      std::fprintf(reply, "%ld\n", status_kib("VmRSS:"));
    } else if (cmd == 'p') {
      std::fprintf(reply, "%ld\n", status_kib("VmHWM:"));
    }
    std::fflush(reply);
  }
  ::_exit(0);
}

class ServerProcess {
 public:
  // Forks before the caller has started any thread.
  ServerProcess(const fs::path& dir, std::uint16_t port, const fs::path& file) : port_(port) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(2);
    pid_ = ::fork();
    if (pid_ < 0) std::exit(2);
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(dir, port, file, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    cmd_ = to_child[1];
    reply_ = ::fdopen(from_child[0], "r");
  }
  ~ServerProcess() {
    (void)::write(cmd_, "q", 1);
    ::close(cmd_);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(reply_);
  }

  // The child's first line: its peer id and the shared file's id, or why not.
  bool wait_ready(std::string& error) {
    const std::string line = read_line();
    char peer[128] = {}, file[128] = {};
    if (std::sscanf(line.c_str(), "ready %127s %127s", peer, file) != 2) {
      error = line.empty() ? "the serving engine ended" : line;
      return false;
    }
    peer_id_ = peer;
    file_id_ = file;
    return true;
  }
  long reset_peak_kib() { return ask('r'); }
  long peak_kib() { return ask('p'); }
  const std::string& file_id() const { return file_id_; }
  std::string address() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + peer_id_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string read_line() {
    char buf[1024];
    if (!std::fgets(buf, sizeof buf, reply_)) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  long ask(char c) {
    if (::write(cmd_, &c, 1) != 1) return 0;
    return std::atol(read_line().c_str());
  }

  pid_t pid_ = -1;
  int cmd_ = -1;
  FILE* reply_ = nullptr;
  std::uint16_t port_;
  std::string peer_id_, file_id_;
};

// ---------------------------------------------------------------- the honest peer

struct Measured {
  bool ok = false;
  double seconds = 0;
  std::string error;
};

// Bytes the honest peer has in hand so far, and when it started.
struct Progress {
  std::atomic<std::uint64_t> bytes{0};
  Clock::time_point started = Clock::now();
};

class HonestPeer {
 public:
  HonestPeer(BenchEngine& engine, std::string file_id, std::uint64_t bytes)
      : engine_(engine), file_id_(std::move(file_id)), bytes_(bytes) {}

  // The whole file through download_to_path, every chunk from the serving engine.
  Measured download() {
    forget_chunks();
    progress_.bytes = 0;
    progress_.started = Clock::now();
    const fs::path dest = out_.path / "download.bin";
    const auto t0 = Clock::now();
    auto r = engine_.handle.download_to_path(file_id_, dest.string());
    Measured m{bool(r), seconds_since(t0), r ? "" : r.error().full()};
    std::error_code ec;
    fs::remove(dest, ec);
    if (m.ok && fs::exists(dest.string() + ".download")) m = {false, m.seconds, "left a partial file"};
    return m;
  }

  // The whole file from the engine's own streaming server, which fetches every chunk from
  // the serving engine on demand.
  Measured stream() {
    forget_chunks();
    auto url = engine_.handle.get_stream_url(file_id_);
    if (!url) return {false, 0, url.error().full()};
    // http://127.0.0.1:<port><target>
    const std::string rest = url->substr(std::strlen("http://127.0.0.1:"));
    const std::size_t slash = rest.find('/');
    const auto port = static_cast<std::uint16_t>(std::stoul(rest.substr(0, slash)));
    const std::string target = rest.substr(slash);
    progress_.bytes = 0;
    progress_.started = Clock::now();
    const auto t0 = progress_.started;
    try {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), port});
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      http::write(socket, req);
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      http::read_header(socket, buffer, parser);
      if (parser.get().result_int() != 200)
        return {false, seconds_since(t0), "status " + std::to_string(parser.get().result_int())};
      const std::uint64_t length = std::stoull(std::string(parser.get()[http::field::content_length]));
      std::uint64_t n = std::min<std::uint64_t>(buffer.size(), length);
      std::vector<char> sink(256 * 1024);
      while (n < length) {
        n += socket.read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), length - n)));
        progress_.bytes = n;
      }
      if (n != bytes_) return {false, seconds_since(t0), "streamed " + std::to_string(n) + " bytes"};
    } catch (const std::exception& e) {
      return {false, seconds_since(t0), e.what()};
    }
    return {true, seconds_since(t0), ""};
  }

  double mb_per_s(const Measured& m) const { return m.ok && m.seconds > 0 ? bytes_ / 1e6 / m.seconds : 0; }

  // What has arrived so far: the bytes streamed, or the chunks the download has stored.
  std::pair<std::uint64_t, double> progress(bool download) {
    std::uint64_t bytes = progress_.bytes;
    if (download) {
      std::error_code ec;
      std::uint64_t chunks = 0;
      for (const auto& e : fs::directory_iterator(engine_.dir.path / "chunks", ec))
        if (e.path().extension() == ".bin") ++chunks;
      bytes = std::min<std::uint64_t>(bytes_, chunks * kChunkSize);
    }
    return {bytes, seconds_since(progress_.started)};
  }

 private:
  // Every chunk must come over the network again.
  void forget_chunks() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(engine_.dir.path / "chunks", ec)) fs::remove(e.path(), ec);
  }

  BenchEngine& engine_;
  std::string file_id_;
  std::uint64_t bytes_;
  TempDir out_;
  Progress progress_;
};

// ---------------------------------------------------------------- the figures

struct Scenario {
  std::string slug, name;
  std::vector<FloodKind> floods;
};

struct Figure {
  Measured measured;
  double mb_per_s = 0;
  long server_growth_kib = 0;
  bool cut = false;  // the flood was stopped before the honest peer finished: the figure is what came until then
  std::uint64_t flood_messages = 0, flood_connections = 0;
};

struct Run {
  ServerProcess* server = nullptr;
  HonestPeer* honest = nullptr;
  asio::io_context* attack_io = nullptr;
  FloodTarget target;
  std::chrono::milliseconds ramp{1000};
  std::chrono::seconds cut{5};
  std::map<std::string, Figure> figures;  // "<measure>/<scenario slug>"
  long server_base_kib = 0, server_after_kib = 0;
};

Run run;

void measure(benchmark::State& state, const Scenario& scenario, bool download) {
  const std::string key = std::string(download ? "download/" : "stream/") + scenario.slug;
  Figure f;
  for (auto _ : state) {
    const long before = run.server->reset_peak_kib();
    if (scenario.slug == "unloaded") run.server_base_kib = before;
    if (scenario.slug == "unloaded_after") run.server_after_kib = before;
    // The connection flood goes last: once it holds the engine's handshake slots, the
    // other hostile peers could no longer connect.
    std::vector<std::unique_ptr<Flood>> floods;
    for (FloodKind k : scenario.floods)
      if (k != FloodKind::connections) floods.push_back(std::make_unique<Flood>(*run.attack_io, k, run.target));
    if (!floods.empty()) std::this_thread::sleep_for(run.ramp);  // the flood in full swing
    if (std::ranges::find(scenario.floods, FloodKind::connections) != scenario.floods.end()) {
      floods.push_back(std::make_unique<Flood>(*run.attack_io, FloodKind::connections, run.target));
      std::this_thread::sleep_for(run.ramp);
    }
    auto honest = std::async(std::launch::async, [&] { return download ? run.honest->download() : run.honest->stream(); });
    std::pair<std::uint64_t, double> until_cut{};
    if (honest.wait_for(run.cut) != std::future_status::ready) {
      f.cut = true;
      until_cut = run.honest->progress(download);
    }
    const long peak = run.server->peak_kib();
    for (const auto& fl : floods) {
      f.flood_messages += fl->counters().messages;
      f.flood_connections += fl->counters().connections;
    }
    floods.clear();  // every hostile peer gone
    f.measured = honest.get();  // the rest comes without the flood, and is not counted
    f.mb_per_s = run.honest->mb_per_s(f.measured);
    if (f.cut && f.measured.ok) {
      f.mb_per_s = until_cut.second > 0 ? until_cut.first / 1e6 / until_cut.second : 0;
      f.measured.seconds = until_cut.second;
    }
    f.server_growth_kib = peak - before;
    state.SetIterationTime(std::max(f.measured.seconds, 1e-6));
  }
  if (!f.measured.ok) state.SkipWithError(f.measured.error.c_str());
  state.counters["MB/s"] = f.mb_per_s;
  const auto unloaded = run.figures.find(std::string(download ? "download/" : "stream/") + "unloaded");
  if (unloaded != run.figures.end() && unloaded->second.mb_per_s > 0)
    state.counters["ratio"] = f.mb_per_s / unloaded->second.mb_per_s;
  state.counters["server_growth_MiB"] = f.server_growth_kib / 1024.0;
  state.counters["flood_msgs"] = static_cast<double>(f.flood_messages);
  state.counters["flood_conns"] = static_cast<double>(f.flood_connections);
  run.figures[key] = f;
}

// What a flood can make the serving engine hold, from its budgets: the answers in flight of
// the chunk protocol (all connections), the gossip send queue of every flooding gossip peer,
// received gossip awaiting the engine's verdict (held twice: as received and as handed over),
// the share of the record store other peers may fill with the largest records, and a fixed
// allowance for what has no byte budget of its own (connection and stream buffers, tables).
struct MemoryBound {
  double answers_mib, gossip_mib, pending_gossip_mib, records_mib, rest_mib;
  double total() const { return answers_mib + gossip_mib + pending_gossip_mib + records_mib + rest_mib; }
};

MemoryBound memory_bound() {
  const ChunkBehaviourConfig chunk;
  const auto kad = node_kademlia_config(PrivacyMode::Normal);
  const libp2p::gossipsub::GossipsubConfig gossip = node_gossipsub_config();
  constexpr double kMiB = 1024.0 * 1024.0;
  return {chunk.inbound_budget.max_bytes_total / kMiB,
          kGossipFloodPeers * static_cast<double>(gossip.send_queue_bytes) / kMiB,
          2 * static_cast<double>(gossip.max_pending_validation_bytes) / kMiB,
          static_cast<double>(kad.store.max_remote_records) * static_cast<double>(kad.store.max_value_bytes) / kMiB,
          64.0};
}

void print_summary(const std::vector<Scenario>& scenarios, std::size_t mib) {
  const MemoryBound bound = memory_bound();
  std::printf("\nhonest peer under attack, %zu MiB file, over loopback (target: ratio >= 0.50 under every flood)\n",
              mib);
  std::printf("  %-24s %14s %7s %14s %7s %18s\n", "", "download MB/s", "ratio", "stream MB/s", "ratio",
              "server growth MiB");
  const Figure* base[2] = {nullptr, nullptr};
  if (auto it = run.figures.find("download/unloaded"); it != run.figures.end()) base[0] = &it->second;
  if (auto it = run.figures.find("stream/unloaded"); it != run.figures.end()) base[1] = &it->second;
  bool all_met = true;
  double worst_growth = 0;
  for (const auto& s : scenarios) {
    std::printf("  %-24s", s.name.c_str());
    double growth = 0;
    for (int m = 0; m < 2; ++m) {
      auto it = run.figures.find(std::string(m == 0 ? "download/" : "stream/") + s.slug);
      if (it == run.figures.end()) {
        std::printf(" %14s %7s", "-", "-");
        continue;
      }
      const Figure& f = it->second;
      const double ratio = base[m] && base[m]->mb_per_s > 0 ? f.mb_per_s / base[m]->mb_per_s : 0;
      if (!s.floods.empty() && ratio < 0.5) all_met = false;
      std::printf(" %13.1f%s %7.2f", f.mb_per_s, f.cut ? "*" : " ", ratio);
      growth = std::max(growth, f.server_growth_kib / 1024.0);
    }
    worst_growth = std::max(worst_growth, growth);
    std::printf(" %18.1f\n", growth);
    for (int m = 0; m < 2; ++m) {
      auto it = run.figures.find(std::string(m == 0 ? "download/" : "stream/") + s.slug);
      if (it != run.figures.end() && !it->second.measured.ok)
        std::printf("    %s failed: %s\n", m == 0 ? "download" : "stream", it->second.measured.error.c_str());
    }
  }
  std::printf("  * what had arrived when the flood was stopped, after %lld s; the rest came without it\n",
              static_cast<long long>(run.cut.count()));
  std::printf("  throughput target %s\n", all_met ? "met under every flood" : "NOT met under every flood");
  std::printf("serving engine: resident %.1f MiB before the floods, %.1f MiB after them; peak growth under a flood %.1f MiB, bound %.1f MiB "
              "(answers in flight %.1f + gossip queues %d x %.1f + gossip awaiting a verdict %.1f + others' records %.1f + %.1f without a "
              "byte budget): %s\n",
              run.server_base_kib / 1024.0, run.server_after_kib / 1024.0, worst_growth, bound.total(), bound.answers_mib, kGossipFloodPeers,
              bound.gossip_mib / kGossipFloodPeers, bound.pending_gossip_mib, bound.records_mib, bound.rest_mib,
              worst_growth <= bound.total() ? "within" : "ABOVE");
}

}  // namespace
}  // namespace vorsel::bench

int main(int argc, char** argv) {
  using namespace vorsel::bench;
  benchmark::Initialize(&argc, argv);
  std::size_t mib = 16;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib") mib = std::strtoul(argv[++i], nullptr, 10);
    if (arg == "--flood-cut-s") run.cut = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
  }
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  ::unsetenv("FORCE_REMOTE_CHUNKS");
  vorsel::raise_descriptor_limit();  // the floods hold several hundred sockets

  TempDir files, server_dir;
  const fs::path file = files.path / "attack.bin";
  random_file(file, mib << 20, 7);
  const std::uint16_t port = free_port();
  // No thread may exist yet: the serving engine forks off here.
  ServerProcess server(server_dir.path, port, file);
  LogTimeline::install();
  std::string error;
  if (!server.wait_ready(error)) return std::printf("attack: serving engine: %s\n", error.c_str()), 1;

  BenchEngine downloader;
  if (auto r = downloader.start(0, {server.address()}); !r)
    return std::printf("attack: downloader: %s\n", r.error().full().c_str()), 1;
  // The downloader is handed the manifest, as its lookup would cache it.
  const fs::path manifest = fs::path("manifests") / (server.file_id() + ".json");
  fs::copy_file(server_dir.path / manifest, downloader.dir.path / manifest);
  auto m = downloader.handle.manifest_get(server.file_id());
  if (!m) return std::printf("attack: manifest: %s\n", m.error().full().c_str()), 1;
  HonestPeer honest(downloader, server.file_id(), mib << 20);
  // Connected, identified and the provider records found before anything is measured.
  for (int i = 0; i < 2; ++i)
    if (auto w = honest.download(); !w.ok) return std::printf("attack: warm-up download: %s\n", w.error.c_str()), 1;

  asio::io_context attack_io;
  auto work = asio::make_work_guard(attack_io);
  std::thread attack_thread([&] { attack_io.run(); });

  run.server = &server;
  run.honest = &honest;
  run.attack_io = &attack_io;
  run.target.address = *libp2p::Multiaddr::parse(server.address());
  run.target.port = server.port();
  run.target.chunk_ids = m->chunks;

  std::vector<Scenario> scenarios{{"unloaded", "unloaded", {}}};
  const char* slugs[] = {"connections", "chunk_requests", "gossip_junk", "identify_pushes", "kademlia_writes"};
  for (std::size_t i = 0; i < std::size(kAllFloods); ++i)
    scenarios.push_back({slugs[i], flood_name(kAllFloods[i]), {kAllFloods[i]}});
  scenarios.push_back({"all", "all floods at once", std::vector<FloodKind>(std::begin(kAllFloods), std::end(kAllFloods))});
  // The engine has recovered once the floods are gone; also shows how much the figures drift.
  scenarios.push_back({"unloaded_after", "unloaded, after them", {}});
  for (const auto& s : scenarios)
    for (bool download : {true, false})
      benchmark::RegisterBenchmark((std::string("attack/") + (download ? "download/" : "stream/") + s.slug).c_str(),
                                   [s, download](benchmark::State& st) { measure(st, s, download); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_summary(scenarios, mib);
  benchmark::Shutdown();

  work.reset();
  attack_io.stop();
  attack_thread.join();
  return 0;
}
