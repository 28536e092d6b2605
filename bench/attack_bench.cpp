// An honest peer's chunk download and stream from an engine that hostile peers flood at the
// same time (bench/attack_floods.hpp), against the same figures without the flood measured
// in the same run (target: at least half of it under every flood), and the serving
// engine's memory: its peak resident growth over its resident size before the flood,
// against the sum of the budgets a flood can fill. Prints; never fails on figures.
//
// Three processes: the serving engine runs in a child process, so its memory is its own;
// the hostile peers run in a second child, so they take no CPU from the honest peer; the
// honest downloader (an engine with its streaming server) runs here. A flood
// lasts at most --flood-cut-s seconds of the honest transfer: a transfer not finished by
// then counts what had arrived (marked *), and the rest comes after the flood has stopped.
//
// A transfer takes a fraction of a second, so one scheduling stall on a shared machine moves
// a single figure by half. Every scenario is measured in --rounds rounds, each round
// measuring its own unloaded anchor first; a ratio is a round's figure against its own
// round's anchor, and the summary gives the median ratio over the rounds with the lowest and
// highest beside it, and the machine's load average at the start and the end.
//
// With --leave-one-out, all the floods but one are also measured, once for each flood left
// out: which flood costs the honest peer most when they come together.
//
//   attack_bench [--mib N] [--flood-cut-s N] [--rounds N] [--leave-one-out] [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/attack_child_process.hpp"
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
// answers commands: r resets the peak resident size and answers the resident size, p
// answers the peak, q (or the parent's end) ends the process.
void serve(const fs::path& dir, std::uint16_t port, const fs::path& file, LineReader& commands, int out) {
  LogTimeline::install();
  EngineHandle engine;
  EngineConfig c;
  c.data_dir = dir.string();
  c.listen_port = port;
  c.quota_bytes = 64ULL << 30;
  if (auto r = engine.start_with_config(c); !r) {
    write_line(out, "error " + r.error().full());
  } else if (auto shared = engine.share_file(file.string(), "attack bench"); !shared) {
    write_line(out, "error " + shared.error().full());
  } else {
    write_line(out, "ready " + engine.stats().peer_id.value_or("") + " " + *shared);
  }
  while (auto cmd = commands.next()) {
    if (*cmd == "q") break;
    if (*cmd == "r") {
      std::ofstream("/proc/self/clear_refs") << "5";
      write_line(out, std::to_string(status_kib("VmRSS:")));
    } else if (*cmd == "p") {
      write_line(out, std::to_string(status_kib("VmHWM:")));
    }
  }
  ::_exit(0);  // the engine's threads end with the process
}

class ServerProcess {
 public:
  // Forks before the caller has started any thread.
  ServerProcess(const fs::path& dir, std::uint16_t port, const fs::path& file)
      : port_(port), child_([&](LineReader& in, int out) { serve(dir, port, file, in, out); }) {}

  // The child's first line: its peer id and the shared file's id, or why not.
  bool wait_ready(std::string& error) {
    const std::string line = child_.reply(120s);
    char peer[128] = {}, file[128] = {};
    if (std::sscanf(line.c_str(), "ready %127s %127s", peer, file) != 2) {
      error = line.empty() ? "the serving engine ended" : line;
      return false;
    }
    peer_id_ = peer;
    file_id_ = file;
    return true;
  }
  long reset_peak_kib() { return std::atol(child_.ask("r").c_str()); }
  long peak_kib() { return std::atol(child_.ask("p").c_str()); }
  const std::string& file_id() const { return file_id_; }
  std::string address() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + peer_id_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  ChildProcess child_;
  std::string peer_id_, file_id_;
};

// ---------------------------------------------------------------- the hostile peers

// In the child: takes "target <address> <port> <file id> <chunk id>...", then runs the floods it is
// told to: "start <kind>" starts one and answers "started"; "stop" ends every flood and
// answers "<messages> <connections>" they counted; q (or the parent's end) ends the process.
void run_floods(LineReader& commands, int out) {
  LogTimeline::install();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  FloodTarget target;
  std::vector<std::unique_ptr<Flood>> floods;
  while (auto line = commands.next()) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "q") break;
    if (cmd == "target") {
      std::string address, chunk;
      in >> address >> target.port >> target.file_id;
      if (auto a = libp2p::Multiaddr::parse(address)) target.address = *a;
      target.chunk_ids.clear();
      while (in >> chunk) target.chunk_ids.push_back(chunk);
    } else if (cmd == "start") {
      int kind = -1;
      in >> kind;
      if (kind < 0 || kind >= static_cast<int>(std::size(kAllFloods))) {
        write_line(out, "error no flood " + std::to_string(kind));
        continue;
      }
      floods.push_back(std::make_unique<Flood>(io, kAllFloods[kind], target));
      write_line(out, "started");
    } else if (cmd == "stop") {
      std::uint64_t messages = 0, connections = 0;
      for (const auto& f : floods) {
        messages += f->counters().messages;
        connections += f->counters().connections;
      }
      floods.clear();  // every hostile peer gone
      write_line(out, std::to_string(messages) + " " + std::to_string(connections));
    }
  }
  ::_exit(0);  // floods still running end with the process
}

class FloodProcess {
 public:
  // Forks before the caller has started any thread.
  FloodProcess() : child_([](LineReader& in, int out) { run_floods(in, out); }) {}

  void set_target(const FloodTarget& t) {
    std::string line = "target " + t.address.to_string() + " " + std::to_string(t.port) + " " + t.file_id;
    for (const auto& id : t.chunk_ids) line += " " + id;
    child_.send(line);
  }
  bool start(FloodKind kind) {
    const auto index = std::ranges::find(kAllFloods, kind) - std::begin(kAllFloods);
    return child_.ask("start " + std::to_string(index)) == "started";
  }
  // What the floods counted, once every one has ended (each within its handshakes' time-out).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stop() {
    std::uint64_t messages = 0, connections = 0;
    const std::string line = child_.ask("stop", 200s);
    if (std::sscanf(line.c_str(), "%lu %lu", &messages, &connections) != 2) return std::nullopt;
    return std::pair{messages, connections};
  }

 private:
  ChildProcess child_;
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
  FloodProcess* floods = nullptr;
  std::chrono::milliseconds ramp{1000};
  std::chrono::seconds cut{5};
  int rounds = 3;
  // "<measure>/<scenario slug>" -> the figure of each round, in round order
  std::map<std::string, std::map<int, Figure>> figures;
  long server_base_kib = 0, server_after_kib = 0;
};

Run run;

std::string figure_key(bool download, const std::string& slug) {
  return std::string(download ? "download/" : "stream/") + slug;
}

// A round's figure against the same round's unloaded one; nothing when either is missing.
std::optional<double> round_ratio(bool download, const std::string& slug, int round) {
  const auto f = run.figures.find(figure_key(download, slug));
  const auto a = run.figures.find(figure_key(download, "unloaded"));
  if (f == run.figures.end() || a == run.figures.end()) return std::nullopt;
  const auto fr = f->second.find(round);
  const auto ar = a->second.find(round);
  if (fr == f->second.end() || ar == a->second.end() || ar->second.mb_per_s <= 0) return std::nullopt;
  return fr->second.mb_per_s / ar->second.mb_per_s;
}

void measure(benchmark::State& state, const Scenario& scenario, bool download, int round) {
  const std::string key = figure_key(download, scenario.slug);
  Figure f;
  for (auto _ : state) {
    const long before = run.server->reset_peak_kib();
    if (scenario.slug == "unloaded" && round == 0) run.server_base_kib = before;
    if (scenario.slug == "unloaded_after") run.server_after_kib = before;
    // The connection flood goes last: once it holds the engine's handshake slots, the
    // other hostile peers could no longer connect.
    bool started = true;
    for (FloodKind k : scenario.floods)
      if (k != FloodKind::connections) started = run.floods->start(k) && started;
    if (!scenario.floods.empty()) std::this_thread::sleep_for(run.ramp);  // the flood in full swing
    if (std::ranges::find(scenario.floods, FloodKind::connections) != scenario.floods.end()) {
      started = run.floods->start(FloodKind::connections) && started;
      std::this_thread::sleep_for(run.ramp);
    }
    auto honest = std::async(std::launch::async, [&] { return download ? run.honest->download() : run.honest->stream(); });
    std::pair<std::uint64_t, double> until_cut{};
    if (honest.wait_for(run.cut) != std::future_status::ready) {
      f.cut = true;
      until_cut = run.honest->progress(download);
    }
    const long peak = run.server->peak_kib();
    if (!scenario.floods.empty()) {
      const auto counted = run.floods->stop();  // every hostile peer gone
      if (counted) std::tie(f.flood_messages, f.flood_connections) = *counted;
      started = started && counted;
    }
    f.measured = honest.get();  // the rest comes without the flood, and is not counted
    if (!started && f.measured.ok) f.measured = {false, f.measured.seconds, "the flood process did not answer"};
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
  state.counters["server_growth_MiB"] = f.server_growth_kib / 1024.0;
  state.counters["flood_msgs"] = static_cast<double>(f.flood_messages);
  state.counters["flood_conns"] = static_cast<double>(f.flood_connections);
  run.figures[key][round] = f;
  if (auto r = round_ratio(download, scenario.slug, round)) state.counters["ratio"] = *r;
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_summary(const std::vector<Scenario>& scenarios, std::size_t mib, const std::string& load_at_start) {
  const MemoryBound bound = memory_bound();
  std::printf("\nhonest peer under attack, %zu MiB file, over loopback, %d round(s), each ratio against its own round's "
              "unloaded figure (target: median ratio >= 0.50 under every flood)\n",
              mib, run.rounds);
  std::printf("  %-24s %14s %7s %11s %14s %7s %11s %18s\n", "", "download MB/s", "ratio", "range", "stream MB/s",
              "ratio", "range", "server growth MiB");
  bool all_met = true;
  double worst_growth = 0;
  for (const auto& s : scenarios) {
    std::printf("  %-24s", s.name.c_str());
    double growth = 0;
    for (int m = 0; m < 2; ++m) {
      const bool download = m == 0;
      auto it = run.figures.find(figure_key(download, s.slug));
      if (it == run.figures.end() || it->second.empty()) {
        std::printf(" %14s %7s %11s", "-", "-", "-");
        continue;
      }
      std::vector<double> speeds, ratios;
      bool cut = false;
      for (const auto& [round, f] : it->second) {
        speeds.push_back(f.mb_per_s);
        cut = cut || f.cut;
        if (auto r = round_ratio(download, s.slug, round)) ratios.push_back(*r);
        growth = std::max(growth, f.server_growth_kib / 1024.0);
      }
      const double ratio = median(ratios);
      if (!s.floods.empty() && ratio < 0.5) all_met = false;
      char range[32] = "-";
      if (!ratios.empty())
        std::snprintf(range, sizeof range, "%.2f-%.2f", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
      std::printf(" %13.1f%s %7.2f %11s", median(speeds), cut ? "*" : " ", ratio, range);
    }
    worst_growth = std::max(worst_growth, growth);
    std::printf(" %18.1f\n", growth);
    for (int m = 0; m < 2; ++m) {
      auto it = run.figures.find(figure_key(m == 0, s.slug));
      if (it == run.figures.end()) continue;
      for (const auto& [round, f] : it->second)
        if (!f.measured.ok)
          std::printf("    %s failed in round %d: %s\n", m == 0 ? "download" : "stream", round + 1, f.measured.error.c_str());
    }
  }
  std::printf("  * in some round, what had arrived when the flood was stopped, after %lld s; the rest came without it\n",
              static_cast<long long>(run.cut.count()));
  std::printf("  the floods run in a process of their own, apart from the honest peer's and the serving engine's\n");
  std::printf("  load average (1, 5, 15 min) at the start %s, at the end %s\n", load_at_start.c_str(), load_average().c_str());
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
    if (arg == "--rounds") run.rounds = std::max(1, std::atoi(argv[++i]));
  }
  const bool leave_one_out =
      std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--leave-one-out") == 0; });
  const std::string load_at_start = load_average();
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  ::unsetenv("NODE_KEY_PATH");
  ::unsetenv("FORCE_REMOTE_CHUNKS");
  vorsel::raise_descriptor_limit();  // the floods hold several hundred sockets
  // A child that has died fails the write to its pipe instead of ending this process.
  std::signal(SIGPIPE, SIG_IGN);

  TempDir files, server_dir;
  const fs::path file = files.path / "attack.bin";
  random_file(file, mib << 20, 7);
  const std::uint16_t port = free_port();
  // No thread may exist yet: the serving engine forks off here.
  ServerProcess server(server_dir.path, port, file);
  FloodProcess floods;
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

  FloodTarget target;
  target.address = *libp2p::Multiaddr::parse(server.address());
  target.port = server.port();
  target.chunk_ids = m->chunks;
  target.file_id = server.file_id();
  floods.set_target(target);

  run.server = &server;
  run.honest = &honest;
  run.floods = &floods;

  std::vector<Scenario> scenarios{{"unloaded", "unloaded", {}}};
  const char* slugs[] = {"connections",     "chunk_requests",  "gossip_junk",
                         "identify_pushes", "kademlia_writes", "non_reading"};
  for (std::size_t i = 0; i < std::size(kAllFloods); ++i)
    scenarios.push_back({slugs[i], flood_name(kAllFloods[i]), {kAllFloods[i]}});
  scenarios.push_back({"all", "all floods at once", std::vector<FloodKind>(std::begin(kAllFloods), std::end(kAllFloods))});
  if (leave_one_out)
    for (std::size_t i = 0; i < std::size(kAllFloods); ++i) {
      std::vector<FloodKind> others;
      for (FloodKind k : kAllFloods)
        if (k != kAllFloods[i]) others.push_back(k);
      scenarios.push_back({std::string("all_but_") + slugs[i], std::string("all but ") + slugs[i], std::move(others)});
    }
  // The engine has recovered once the floods are gone; also shows how much the figures drift.
  scenarios.push_back({"unloaded_after", "unloaded, after them", {}});
  for (int round = 0; round < run.rounds; ++round)
    for (const auto& s : scenarios)
      for (bool download : {true, false})
        benchmark::RegisterBenchmark(
            ("attack/round" + std::to_string(round + 1) + "/" + figure_key(download, s.slug)).c_str(),
            [s, download, round](benchmark::State& st) { measure(st, s, download, round); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_summary(scenarios, mib, load_at_start);
  benchmark::Shutdown();
  return 0;
}
