// Downloads over loopback, each figure next to its reference from the same run:
//
//   download_against_libtorrent/providers:N
//             the large file (VORSEL_BENCH_BIG_MIB, 64 MiB unless set; 240 for the full
//             figures) shared by N engines and downloaded by one more in its own process,
//             against libtorrent sessions moving the same file (bench/libtorrent_download.py:
//             N seeders, one downloader in its own process, peers added directly, TCP only).
//             Target from one provider: at least 1.2x libtorrent's speed. Memory: our
//             downloader's resident growth over the download against the libtorrent
//             downloader's peak resident size. CPU: the downloading process's user + system
//             time over the download against libtorrent's downloader's, per MiB (a figure
//             that a loaded machine stretches far less than the wall-clock ones).
//   download_cost_growth/mib:M
//             16 MiB, 64 MiB and the large file from one provider: time per MiB against the
//             16 MiB download's (1.00 for a cost that grows linearly). The large file's
//             figure is the one measured against libtorrent.
//
// Prints; fails only on a wrong result (a downloaded file that differs from the original).
//
//   download_bench [Google Benchmark flags]
//   (the downloader: download_bench --download-child DATA_DIR BOOTSTRAP FILE_ID MANIFEST DEST)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_bench_support.hpp"

namespace vorsel::bench {

namespace {

bool g_failed = false;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The downloading engine, alone in this process so that its memory is its own.
int download_child(char** argv) {
  LogTimeline::install();
  EngineHandle engine;
  EngineConfig c;
  c.data_dir = argv[0];
  c.bootstrap_addrs = {argv[1]};
  c.quota_bytes = 64ULL << 30;
  if (auto r = engine.start_with_config(c); !r) return std::printf("{\"error\": \"start failed\"}\n"), 1;
  const std::string id = argv[2];
  // The figure is the chunk transfer: the downloader is handed the manifest, as its lookup
  // would cache it.
  fs::copy_file(argv[3], fs::path(argv[0]) / "manifests" / (id + ".json"));
  // Let the routing table and the provider records settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_before = status_kib("VmRSS:");
  const double cpu_before = cpu_seconds();
  const auto t0 = Clock::now();
  auto r = engine.download_to_path(id, argv[4]);
  const double seconds = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu_before;
  if (!r) {
    std::fprintf(stderr, "download: %s\n", r.error().full().c_str());
    return 1;
  }
  nlohmann::json out = {{"seconds", seconds}, {"cpu_seconds", cpu}, {"rss_before_kib", rss_before},
                        {"peak_rss_kib", status_kib("VmHWM:")}};
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  // The data folder is the parent's to remove; nothing else needs an orderly stop.
  std::_Exit(0);
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The command's standard output; `ok` says whether it exited 0.
std::string run_capture(const std::string& command, bool& ok) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return ok = false, out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ok = ::pclose(p) == 0;
  return out;
}

struct DownloadFigures {
  double seconds = 0;
  double rss_growth_mib = 0;  // ours: growth over the download
  double peak_rss_mib = 0;    // the downloading process's peak
  double cpu_seconds = 0;     // the downloading process's, over the download (0: not known)
};

// `file` shared by `providers` engines in this process, downloaded by one more in a child.
std::optional<DownloadFigures> our_download(const fs::path& file, int providers, std::string& why) {
  std::vector<std::unique_ptr<BenchEngine>> holders;
  std::string id;
  for (int i = 0; i < providers; ++i) {
    auto& e = holders.emplace_back(std::make_unique<BenchEngine>());
    std::vector<std::string> seeds;
    if (i > 0) seeds.push_back(holders[0]->address());
    if (auto r = e->start(i == 0 ? free_port() : 0, seeds); !r) return why = "provider: " + r.error().full(), std::nullopt;
    auto shared = e->handle.share_file(file.string(), "bench download");
    if (!shared) return why = "share: " + shared.error().full(), std::nullopt;
    id = *shared;
  }
  TempDir child_dir, out;
  const fs::path dest = out.path / "out.bin";
  const fs::path manifest = holders[0]->dir.path / "manifests" / (id + ".json");
  bool ok = false;
  const std::string text = run_capture(quoted(self_exe()) + " --download-child " + quoted(child_dir.path.string()) +
                                           " " + quoted(holders[0]->address()) + " " + id + " " +
                                           quoted(manifest.string()) + " " + quoted(dest.string()),
                                       ok);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!ok || j.is_discarded() || !j.contains("seconds")) return why = "the downloader failed: " + text, std::nullopt;
  if (!same_contents(dest, file)) return why = "the downloaded file differs from the original", std::nullopt;
  DownloadFigures f;
  f.seconds = j["seconds"].get<double>();
  f.peak_rss_mib = j["peak_rss_kib"].get<double>() / 1024;
  f.rss_growth_mib = f.peak_rss_mib - j["rss_before_kib"].get<double>() / 1024;
  f.cpu_seconds = j.value("cpu_seconds", 0.0);
  return f;
}

std::optional<DownloadFigures> libtorrent_download(const fs::path& file, int providers, std::string& why) {
  static bool settings_printed = false;
  const std::string python = VORSEL_BENCH_PYTHON;
  bool ok = false;
  if (python.empty() || (run_capture(quoted(python) + " -c 'import libtorrent' 2>/dev/null", ok), !ok))
    return why = "python3-libtorrent missing (run scripts/install-deps.sh --test)", std::nullopt;
  TempDir work;
  const std::string text = run_capture(quoted(python) + " " + quoted(VORSEL_LIBTORRENT_SCRIPT) + " --file " +
                                           quoted(file.string()) + " --providers " + std::to_string(providers) +
                                           " --workdir " + quoted(work.path.string()),
                                       ok);
  const std::size_t last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
  const std::string figures = last == std::string::npos ? text : text.substr(last + 1);
  auto j = nlohmann::json::parse(figures, nullptr, false);
  if (!ok || j.is_discarded() || !j.contains("seconds")) return why = "the libtorrent run failed: " + text, std::nullopt;
  if (!settings_printed) {
    std::printf("%s  piece size %d KiB\n", text.substr(0, last + 1).c_str(), j.value("piece_bytes", 0) / 1024);
    settings_printed = true;
  }
  DownloadFigures f;
  f.seconds = j["seconds"].get<double>();
  f.peak_rss_mib = j["peak_rss_kib"].get<double>() / 1024;
  f.cpu_seconds = j.value("cpu_seconds", 0.0);
  return f;
}

double mb_per_s(std::size_t mib, double seconds) { return static_cast<double>(mib) * 1048576.0 / 1e6 / seconds; }

// Files made once, kept for the whole run.
struct Files {
  TempDir dir;
  fs::path of(std::size_t mib) {
    const fs::path p = dir.path / ("file-" + std::to_string(mib) + "mib.bin");
    if (!fs::exists(p)) random_file(p, mib << 20, static_cast<std::uint32_t>(mib));
    return p;
  }
};

Files& files() {
  static Files f;
  return f;
}

// One provider's downloads by size, so that the growth figures reuse the comparison's.
std::map<std::size_t, DownloadFigures>& single_provider_runs() {
  static std::map<std::size_t, DownloadFigures> runs;
  return runs;
}

void against_libtorrent(benchmark::State& state, int providers) {
  const std::size_t mib = big_file_mib();
  const fs::path file = files().of(mib);
  for (auto _ : state) {
    std::string why;
    auto ours = our_download(file, providers, why);
    if (!ours) {
      g_failed = true;
      state.SkipWithError(why.c_str());
      return;
    }
    if (providers == 1) single_provider_runs()[mib] = *ours;
    state.SetIterationTime(ours->seconds);
    state.counters["MiB"] = static_cast<double>(mib);
    state.counters["ours_MBps"] = mb_per_s(mib, ours->seconds);
    state.counters["ours_rss_growth_MiB"] = ours->rss_growth_mib;
    std::printf("download %zu MiB from %d provider%s: ours %.2f s, %.1f MB/s; downloader's resident growth %.1f MiB "
                "(peak %.1f MiB)\n",
                mib, providers, providers == 1 ? "" : "s", ours->seconds, mb_per_s(mib, ours->seconds),
                ours->rss_growth_mib, ours->peak_rss_mib);
    auto lt = libtorrent_download(file, providers, why);
    if (!lt) {
      // A wrong libtorrent download is the reference's fault, not ours: no figure, no failure.
      std::printf("  libtorrent: skipped: %s\n", why.c_str());
      continue;
    }
    const double ratio = lt->seconds / ours->seconds;
    state.counters["lt_MBps"] = mb_per_s(mib, lt->seconds);
    state.counters["speed_vs_lt"] = ratio;
    state.counters["lt_peak_rss_MiB"] = lt->peak_rss_mib;
    state.counters["memory_vs_lt"] = ours->rss_growth_mib / lt->peak_rss_mib;
    std::printf("  libtorrent %.2f s, %.1f MB/s: ours at %.2fx its speed%s; memory: our growth %.1f MiB / its peak "
                "%.1f MiB = %.2f\n",
                lt->seconds, mb_per_s(mib, lt->seconds), ratio, providers == 1 ? " (target >= 1.2x)" : "",
                ours->rss_growth_mib, lt->peak_rss_mib, ours->rss_growth_mib / lt->peak_rss_mib);
    if (ours->cpu_seconds > 0 && lt->cpu_seconds > 0) {
      const double per_mib = 1e3 / static_cast<double>(mib);
      state.counters["ours_cpu_ms_per_MiB"] = ours->cpu_seconds * per_mib;
      state.counters["lt_cpu_ms_per_MiB"] = lt->cpu_seconds * per_mib;
      state.counters["cpu_vs_lt"] = ours->cpu_seconds / lt->cpu_seconds;
      std::printf("  downloader CPU (user + system): ours %.2f ms per MiB, libtorrent's %.2f ms per MiB (%.2fx)\n",
                  ours->cpu_seconds * per_mib, lt->cpu_seconds * per_mib, ours->cpu_seconds / lt->cpu_seconds);
    }
    std::fflush(stdout);
  }
}

void cost_growth(benchmark::State& state, std::size_t mib) {
  static double per_mib_16 = 0;
  for (auto _ : state) {
    std::string why;
    std::optional<DownloadFigures> ours;
    if (auto done = single_provider_runs().find(mib); done != single_provider_runs().end()) {
      ours = done->second;
      std::printf("download %zu MiB from 1 provider: as measured against libtorrent above\n", mib);
    } else {
      ours = our_download(files().of(mib), 1, why);
    }
    if (!ours) {
      g_failed = true;
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(ours->seconds);
    const double per_mib = ours->seconds / static_cast<double>(mib);
    if (mib == 16) per_mib_16 = per_mib;
    state.counters["ms_per_MiB"] = per_mib * 1e3;
    state.counters["MBps"] = mb_per_s(mib, ours->seconds);
    if (per_mib_16 > 0) state.counters["per_MiB_vs_16MiB"] = per_mib / per_mib_16;
    std::printf("download %zu MiB from 1 provider: %.2f s, %.2f ms per MiB%s\n", mib, ours->seconds, per_mib * 1e3,
                per_mib_16 > 0 ? (", " + std::to_string(per_mib / per_mib_16).substr(0, 4) + "x the 16 MiB download's")
                                     .c_str()
                               : "");
    std::fflush(stdout);
  }
}

}  // namespace

}  // namespace vorsel::bench

int main(int argc, char** argv) {
  using namespace vorsel::bench;
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  if (argc == 7 && std::string(argv[1]) == "--download-child") return download_child(argv + 2);
  LogTimeline::install();
  benchmark::Initialize(&argc, argv);
  const std::size_t big = big_file_mib();
  std::printf("large file: %zu MiB (VORSEL_BENCH_BIG_MIB; the full figures: VORSEL_BENCH_BIG_MIB=240)\n", big);
  for (int providers : {1, 3})
    benchmark::RegisterBenchmark(("download_against_libtorrent/providers:" + std::to_string(providers)).c_str(),
                                 [providers](benchmark::State& s) { against_libtorrent(s, providers); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  std::vector<std::size_t> sizes = {16, 64};
  if (big != 16 && big != 64) sizes.push_back(big);
  for (std::size_t mib : sizes)
    benchmark::RegisterBenchmark(("download_cost_growth/mib:" + std::to_string(mib)).c_str(),
                                 [mib](benchmark::State& s) { cost_growth(s, mib); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
