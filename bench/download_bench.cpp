// Downloads over loopback, each figure next to its reference from the same run:
//
//   download_against_libtorrent/providers:N[/cpus:2]
//             the large file (VORSEL_BENCH_BIG_MIB, 64 MiB unless set; 240 for the full
//             figures) shared by N engines and downloaded by one more in its own process,
//             against libtorrent sessions moving the same file (bench/libtorrent_download.py:
//             N seeders, one downloader in its own process, peers added directly, TCP only):
//             1 provider against two sessions, 3 against four. Both sides run on the same
//             CPUs: the bench's own set (VORSEL_BENCH_CPUS pins it, "4-7"), or its first two
//             for the cpus:2 runs; each side prints the set it ran on.
//             Speed: our time to done includes the final fsync of the output (the data is
//             on disk when we say done), which libtorrent's figure does not; the fsync is
//             printed apart and the ratio given without it and with it. Target from one
//             provider: at least 1.2x libtorrent's speed, from three 1.5x.
//             Memory: each downloader's anonymous resident memory (RssAnon: without the
//             file pages libtorrent maps), its growth over the download, sampled alike.
//             CPU: the downloading process's user + system time over the download, per MiB.
//             Per chunk (per our chunk's worth of data on both sides): context switches,
//             and with perf system calls and futex calls, counted over the download only.
//   download_provider_pairs[/cpus:2]
//             our download of the large file from 1 and from 3 providers in four pairs, run
//             one right after the other on the same CPUs (as above), which goes first
//             alternating: the median ratio of each pair's times (target: at most 1), with
//             how each download's chunks were spread and how long a chunk took from its
//             request to its delivery (median, slowest): the download's window moves on from
//             its oldest chunk, so one late chunk holds up every request after it
//   download_window/window:W/providers:N
//             our download of the large file from N providers (1 and 3) with W chunks
//             under way at once (8, 16, 32, 64), each beside the default's figure from the
//             same minutes; the default is the best of these.
//   download_cost_growth/mib:M
//             16 MiB, 64 MiB and the large file from one provider: time per MiB against the
//             16 MiB download's (1.00 for a cost that grows linearly). The large file's
//             figure is the one measured against libtorrent.
//
// Every download of ours also prints how its chunks were spread over the providers (the
// chunks each delivered, from the downloader's log lines). The providers of a file are started
// and share it once for all its downloads from that many providers; each download is a new
// downloader process.
//
// Prints; fails only on a wrong result (a downloaded file that differs from the original).
//
//   download_bench [Google Benchmark flags]
//   (the downloader: download_bench --download-child DATA_DIR BOOTSTRAP FILE_ID MANIFEST DEST WINDOW PROVIDERS BENCH_PID)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_set.hpp"
#include "bench/downloader_watch.hpp"
#include "bench/engine_bench_support.hpp"
#include "bench/sync_timer.hpp"
#include "engine/src/dht/identity.hpp"

namespace vorsel::bench {

namespace {

bool g_failed = false;

struct Usage {
  double cpu_seconds = 0;
  long context_switches = 0;  // voluntary + involuntary, all threads
  long minor_faults = 0;      // page faults served without I/O (new or reused pages)
};

Usage usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          u.ru_nvcsw + u.ru_nivcsw, u.ru_minflt};
}

// The downloading engine, alone in this process so that its memory is its own.
int download_child(char** argv) {
  LogTimeline::install();
  EngineHandle engine;
  EngineConfig c;
  c.data_dir = argv[0];
  c.bootstrap_addrs = {argv[1]};
  c.quota_bytes = 64ULL << 30;
  c.download_window = static_cast<std::size_t>(std::strtoul(argv[5], nullptr, 10));
  const std::size_t providers = std::strtoul(argv[6], nullptr, 10);
  const auto bench = static_cast<pid_t>(std::strtol(argv[7], nullptr, 10));  // the providers' process
  if (auto r = engine.start_with_config(c); !r) return std::printf("{\"error\": \"start failed\"}\n"), 1;
  const std::string id = argv[2];
  // The figure is the chunk transfer: the downloader is handed the manifest, as its lookup
  // would cache it.
  fs::copy_file(argv[3], fs::path(argv[0]) / "manifests" / (id + ".json"));
  // The routing table settles: every provider identified, then the start's own work and the
  // providers' part of the download before done (each at most 2 s). The providers' records
  // are in place before this process starts.
  LogTimeline::install().wait_for_identified_peers(providers, std::chrono::seconds(2));
  wait_until_idle(std::chrono::seconds(2), bench);
  DownloadWindow window;
  window.begin();
  const long anon_before = rss_anon_kib();
  const Usage before = usage();
  const SyncCalls syncs_before = sync_calls();
  LogTimeline::install().start_recording();
  const auto t0 = Clock::now();
  auto r = engine.download_to_path(id, argv[4]);
  const double seconds = seconds_since(t0);
  // The chunks each provider delivered: "[download] chunk {i}/{n} received from {peer} (...";
  // and each chunk's time from its request ("[download] chunk {i}/{n} has {k} provider(s),
  // trying direct request") to its delivery.
  std::map<std::string, int> delivered;
  std::map<std::string, Clock::time_point, std::less<>> asked;
  std::vector<double> in_flight;
  std::string slowest_from;
  for (const LogLine& line : LogTimeline::install().stop_recording()) {
    const std::string_view m = line.message;
    if (!m.starts_with("[download] chunk ")) continue;
    const std::string_view chunk = m.substr(17, m.find(' ', 17) - 17);
    if (m.ends_with("trying direct request")) {
      asked.emplace(std::string(chunk), line.at);
      continue;
    }
    const auto at = m.find(" received from ");
    if (at == std::string_view::npos) continue;
    const std::string_view rest = m.substr(at + 15);
    const std::string peer(rest.substr(0, rest.find(' ')));
    ++delivered[peer];
    if (auto a = asked.find(chunk); a != asked.end()) {
      const double took = seconds_between(a->second, line.at);
      if (in_flight.empty() || took > *std::max_element(in_flight.begin(), in_flight.end())) slowest_from = peer;
      in_flight.push_back(took);
    }
  }
  // The slowest chunk's provider by its place in the spread (1: the one that delivered most).
  int slowest_rank = 0;
  if (auto slowest = delivered.find(slowest_from); slowest != delivered.end())
    slowest_rank = 1 + static_cast<int>(std::count_if(delivered.begin(), delivered.end(), [&](const auto& d) {
                     return d.second > slowest->second;
                   }));
  std::vector<int> spread;
  for (const auto& [peer, count] : delivered) spread.push_back(count);
  std::sort(spread.rbegin(), spread.rend());
  const SyncCalls syncs = sync_calls();
  const Usage after = usage();
  const long anon_end = rss_anon_kib();
  window.end();
  if (!r) {
    std::fprintf(stderr, "download: %s\n", r.error().full().c_str());
    return 1;
  }
  const bool synced = syncs.calls > syncs_before.calls;
  nlohmann::json out = {{"seconds", seconds},
                        {"cpu_seconds", after.cpu_seconds - before.cpu_seconds},
                        {"context_switches", after.context_switches - before.context_switches},
                        {"minor_faults", after.minor_faults - before.minor_faults},
                        {"rss_anon_before_kib", anon_before},
                        {"rss_anon_end_kib", anon_end},
                        {"final_sync_seconds", synced ? syncs.last_seconds : 0.0},
                        {"chunks_per_provider", spread},
                        {"chunk_in_flight_median_s", median(in_flight)},
                        {"chunk_in_flight_max_s",
                         in_flight.empty() ? 0.0 : *std::max_element(in_flight.begin(), in_flight.end())},
                        {"slowest_chunk_from_rank", slowest_rank},
                        {"cpus", current_cpu_list()}};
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

// One downloader's figures, ours or libtorrent's, measured alike (downloader_watch.hpp).
struct DownloadFigures {
  double seconds = 0;               // to done
  double final_sync_seconds = 0;    // of which the final fsync (ours; libtorrent has none)
  double cpu_seconds = 0;           // user + system over the download
  double context_switches = 0;      // over the download
  double minor_faults = -1;         // ours, over the download (-1: not known)
  double anon_before_mib = 0;       // RssAnon as the download began
  double anon_peak_mib = 0;         // its highest over the download
  std::optional<SyscallCounts> syscalls;
  std::string cpus;                 // the downloader's CPU set
  std::string provider_cpus;        // the providers' (seeders')
  std::vector<int> chunks_per_provider;  // ours: the chunks each provider delivered, most first
  // Ours: a chunk's time from its request to its delivery, the median and the longest, and
  // the place in the spread of the provider that took longest.
  double chunk_median_s = 0, chunk_max_s = 0;
  int slowest_rank = 0;
  double anon_growth_mib() const { return anon_peak_mib - anon_before_mib; }
};

DownloadFigures figures_of(const WatchedDownload& w, const SyscallCounting* counting) {
  const nlohmann::json& j = w.figures;
  DownloadFigures f;
  f.seconds = j["seconds"].get<double>();
  f.final_sync_seconds = j.value("final_sync_seconds", 0.0);
  f.cpu_seconds = j.value("cpu_seconds", 0.0);
  f.context_switches = j.value("context_switches", 0.0);
  f.minor_faults = j.value("minor_faults", -1.0);
  f.anon_before_mib = j.value("rss_anon_before_kib", 0.0) / 1024;
  const double end_mib = j.value("rss_anon_end_kib", 0.0) / 1024;
  f.anon_peak_mib = std::max({static_cast<double>(w.anon_peak_kib) / 1024, f.anon_before_mib, end_mib});
  if (counting) f.syscalls = counting->counts();
  f.cpus = j.value("cpus", "?");
  f.chunks_per_provider = j.value("chunks_per_provider", std::vector<int>{});
  f.chunk_median_s = j.value("chunk_in_flight_median_s", 0.0);
  f.chunk_max_s = j.value("chunk_in_flight_max_s", 0.0);
  f.slowest_rank = j.value("slowest_chunk_from_rank", 0);
  return f;
}

std::unique_ptr<SyscallCounting> counting_if_available() {
  return SyscallCounting::available() ? std::make_unique<SyscallCounting>() : nullptr;
}

// The size of our chunks of the shared file, from its manifest.
std::size_t g_chunk_bytes = 0;

// "provider spread: 320 / 321 / 319 chunks of 960".
std::string spread_text(const DownloadFigures& f, std::size_t chunks) {
  std::string out;
  for (int c : f.chunks_per_provider) out += (out.empty() ? "" : " / ") + std::to_string(c);
  if (out.empty()) out = "none from a provider";
  out += " chunks of " + std::to_string(chunks);
  if (f.chunk_max_s > 0) {
    char text[160];
    std::snprintf(text, sizeof text, "; a chunk %.1f ms from request to delivery (median), the slowest %.0f ms",
                  f.chunk_median_s * 1e3, f.chunk_max_s * 1e3);
    out += text;
    if (f.chunks_per_provider.size() > 1) out += " (from provider " + std::to_string(f.slowest_rank) + " above)";
  }
  return out;
}

// `providers` engines in this process sharing one file, the first the others' bootstrap peer
// and the downloader's. A set is made once per file and provider count and serves every
// download of that file from that many providers, each by a new downloader that meets the
// set idle, its announcements done. Every downloader of a set has the same identity, so
// that the providers' tables hold no downloader that has gone: each lookup of a new one
// meets the providers alone, as the set's first downloader did.
struct ProviderSet {
  std::vector<std::unique_ptr<BenchEngine>> engines;
  std::string file_id;
  fs::path manifest;
  TempDir downloader_identity;  // the identity file of its downloaders, once the first has made it
};

std::map<std::pair<fs::path, int>, std::unique_ptr<ProviderSet>>& provider_sets() {
  static std::map<std::pair<fs::path, int>, std::unique_ptr<ProviderSet>> sets;
  return sets;
}

ProviderSet* provider_set(const fs::path& file, int providers, std::string& why) {
  std::unique_ptr<ProviderSet>& kept = provider_sets()[{file, providers}];
  if (kept) return kept.get();
  auto set = std::make_unique<ProviderSet>();
  for (int i = 0; i < providers; ++i) {
    auto& e = set->engines.emplace_back(std::make_unique<BenchEngine>());
    std::vector<std::string> seeds;
    if (i > 0) seeds.push_back(set->engines[0]->address());
    if (auto r = e->start(i == 0 ? free_port() : 0, seeds); !r) return why = "provider: " + r.error().full(), nullptr;
    auto shared = e->handle.share_file(file.string(), "bench download");
    if (!shared) return why = "share: " + shared.error().full(), nullptr;
    set->file_id = *shared;
  }
  set->manifest = set->engines[0]->dir.path / "manifests" / (set->file_id + ".json");
  if (auto m = nlohmann::json::parse(std::ifstream(set->manifest), nullptr, false); !m.is_discarded())
    g_chunk_bytes = m.value("chunk_size", std::size_t{0});
  // The shares' provider announcements run on after share_file returns, and nothing here
  // tells when the records are in place at the other providers: the set is given 2 s for
  // them, then waited for until idle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  wait_until_idle();
  kept = std::move(set);
  return kept.get();
}

// `file` shared by `providers` engines in this process, downloaded by one more in a child
// with `window` chunks under way (0: the engine's default).
std::optional<DownloadFigures> our_download(const fs::path& file, int providers, std::string& why,
                                            std::size_t window = 0) {
  ProviderSet* set = provider_set(file, providers, why);
  if (!set) return std::nullopt;
  TempDir child_dir, out;
  const fs::path identity = set->downloader_identity.path / kIdentityFileName;
  std::error_code ec;
  if (fs::exists(identity)) fs::copy_file(identity, child_dir.path / kIdentityFileName, ec);
  const fs::path dest = out.path / "out.bin";
  const auto counting = counting_if_available();
  const std::string command = quoted(self_exe()) + " --download-child " + quoted(child_dir.path.string()) + " " +
                              quoted(set->engines[0]->address()) + " " + set->file_id + " " +
                              quoted(set->manifest.string()) + " " + quoted(dest.string()) + " " +
                              std::to_string(window) + " " + std::to_string(providers) + " " +
                              std::to_string(::getpid());
  const WatchedDownload w = watch_downloader(counting ? counting->wrap(command) : command);
  if (counting) counting->pass_on_errors();
  if (!w.ok) return why = "the downloader failed: " + w.output, std::nullopt;
  if (!same_contents(dest, file)) return why = "the downloaded file differs from the original", std::nullopt;
  if (!fs::exists(identity)) fs::copy_file(child_dir.path / kIdentityFileName, identity, ec);
  DownloadFigures f = figures_of(w, counting.get());
  f.provider_cpus = current_cpu_list();
  return f;
}

std::optional<DownloadFigures> libtorrent_download(const fs::path& file, int providers, std::string& why) {
  static bool settings_printed = false;
  const std::string python = VORSEL_BENCH_PYTHON;
  bool ok = false;
  if (python.empty() || (run_capture(quoted(python) + " -c 'import libtorrent' 2>/dev/null", ok), !ok))
    return why = "python3-libtorrent missing (run scripts/install-deps.sh --test)", std::nullopt;
  TempDir work;
  const auto counting = counting_if_available();
  const std::string command = (counting ? counting->environment() + " " : std::string()) + quoted(python) + " " +
                              quoted(VORSEL_LIBTORRENT_SCRIPT) + " --file " + quoted(file.string()) +
                              " --providers " + std::to_string(providers) + " --workdir " +
                              quoted(work.path.string());
  const WatchedDownload w = watch_downloader(command);
  if (!w.ok) return why = "the libtorrent run failed: " + w.output, std::nullopt;
  if (!settings_printed) {
    for (const std::string& line : w.lines) std::printf("%s\n", line.c_str());
    std::printf("  piece size %d KiB\n", w.figures.value("piece_bytes", 0) / 1024);
    settings_printed = true;
  }
  DownloadFigures f = figures_of(w, counting.get());
  f.provider_cpus = w.figures.value("seeder_cpus", "?");
  return f;
}

std::size_t chunk_count(std::size_t mib) {
  const std::size_t chunk = g_chunk_bytes > 0 ? g_chunk_bytes : 262144;
  return ((mib << 20) + chunk - 1) / chunk;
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

std::string ratio_text(double ours, double theirs) {
  if (theirs <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", ours / theirs);
  return buf;
}

// One download's "per chunk" figures on both sides: per our chunk's worth of data.
void print_per_chunk(benchmark::State& state, std::size_t mib, const DownloadFigures& ours,
                     const DownloadFigures& lt) {
  const double chunk_bytes = g_chunk_bytes > 0 ? static_cast<double>(g_chunk_bytes) : 262144.0;
  const double chunks = static_cast<double>(mib << 20) / chunk_bytes;
  auto per = [&](double n) { return n / chunks; };
  std::printf("  per chunk   (%.0f KiB of data, %.0f chunks) ours / libtorrent's:", chunk_bytes / 1024, chunks);
  if (ours.syscalls && lt.syscalls) {
    std::printf(" %.1f / %.1f system calls (%s), %.1f / %.1f futex calls (%s),", per(ours.syscalls->syscalls),
                per(lt.syscalls->syscalls), ratio_text(ours.syscalls->syscalls, lt.syscalls->syscalls).c_str(),
                per(ours.syscalls->futex), per(lt.syscalls->futex),
                ratio_text(ours.syscalls->futex, lt.syscalls->futex).c_str());
    state.counters["ours_syscalls_per_chunk"] = per(ours.syscalls->syscalls);
    state.counters["lt_syscalls_per_chunk"] = per(lt.syscalls->syscalls);
    state.counters["ours_futex_per_chunk"] = per(ours.syscalls->futex);
    state.counters["lt_futex_per_chunk"] = per(lt.syscalls->futex);
  }
  std::printf(" %.1f / %.1f context switches (%s)%s\n", per(ours.context_switches), per(lt.context_switches),
              ratio_text(ours.context_switches, lt.context_switches).c_str(),
              ours.syscalls && lt.syscalls ? "" : "; system calls not counted (perf stat cannot count them here)");
  if (ours.minor_faults >= 0) {
    std::printf("              ours: %.1f page faults per chunk (buffer churn)\n", per(ours.minor_faults));
    state.counters["ours_faults_per_chunk"] = per(ours.minor_faults);
  }
  state.counters["ours_switches_per_chunk"] = per(ours.context_switches);
  state.counters["lt_switches_per_chunk"] = per(lt.context_switches);
}

// `cpus`: the CPU set both sides run on for this comparison.
void against_libtorrent(benchmark::State& state, int providers, const cpu_set_t& cpus) {
  const std::size_t mib = big_file_mib();
  const fs::path file = files().of(mib);
  const cpu_set_t own = current_cpus();
  pin_process(cpus);
  for (auto _ : state) {
    std::string why;
    auto ours = our_download(file, providers, why);
    if (!ours) {
      g_failed = true;
      state.SkipWithError(why.c_str());
      break;
    }
    const double transfer = ours->seconds - ours->final_sync_seconds;
    if (providers == 1 && CPU_EQUAL(&cpus, &own)) single_provider_runs()[mib] = *ours;
    state.SetIterationTime(ours->seconds);
    state.counters["MiB"] = static_cast<double>(mib);
    state.counters["ours_MBps"] = mb_per_s(mib, ours->seconds);
    state.counters["ours_final_fsync_s"] = ours->final_sync_seconds;
    state.counters["ours_anon_growth_MiB"] = ours->anon_growth_mib();
    std::printf("download %zu MiB from %d provider%s on CPUs %s (libtorrent: %d sessions)\n", mib, providers,
                providers == 1 ? "" : "s", cpu_list(cpus).c_str(), providers + 1);
    std::printf("  ours        %.2f s to done, %.1f MB/s; of which the final fsync %.3f s: %.2f s, %.1f MB/s without "
                "it\n",
                ours->seconds, mb_per_s(mib, ours->seconds), ours->final_sync_seconds, transfer,
                mb_per_s(mib, transfer));
    std::printf("  spread      chunks from each provider (least requests under way first): %s\n",
                spread_text(*ours, chunk_count(mib)).c_str());
    // Three providers are never to be slower than one, on the same CPUs.
    static std::map<std::string, double> one_provider_seconds;
    if (providers == 1) one_provider_seconds[cpu_list(cpus)] = ours->seconds;
    if (auto one = one_provider_seconds.find(cpu_list(cpus)); providers > 1 && one != one_provider_seconds.end()) {
      state.counters["time_vs_1_provider"] = ours->seconds / one->second;
      std::printf("  providers   %d providers took %.2fx the time of 1 on these CPUs (target <= 1)\n", providers,
                  ours->seconds / one->second);
    }
    auto lt = libtorrent_download(file, providers, why);
    if (!lt) {
      // A wrong libtorrent download is the reference's fault, not ours: no figure, no failure.
      std::printf("  libtorrent: skipped: %s\n", why.c_str());
      continue;
    }
    const double ratio = lt->seconds / transfer;
    state.counters["lt_MBps"] = mb_per_s(mib, lt->seconds);
    state.counters["speed_vs_lt"] = ratio;
    state.counters["speed_vs_lt_with_fsync"] = lt->seconds / ours->seconds;
    std::printf("  libtorrent  %.2f s to done (it does not fsync), %.1f MB/s\n", lt->seconds,
                mb_per_s(mib, lt->seconds));
    std::printf("  speed       ours at %.2fx libtorrent's without our final fsync, %.2fx with it%s\n", ratio,
                lt->seconds / ours->seconds,
                providers == 1 ? " (target >= 1.2x)" : providers == 3 ? " (target >= 1.5x)" : "");
    state.counters["lt_anon_growth_MiB"] = lt->anon_growth_mib();
    std::printf("  memory      downloader's anonymous resident growth (RssAnon, file pages on neither side): ours "
                "%.1f MiB, libtorrent's %.1f MiB, %s (peaks %.1f / %.1f MiB)\n",
                ours->anon_growth_mib(), lt->anon_growth_mib(),
                lt->anon_growth_mib() >= 0.5 ? ratio_text(ours->anon_growth_mib(), lt->anon_growth_mib()).c_str()
                                             : "no ratio",
                ours->anon_peak_mib, lt->anon_peak_mib);
    if (ours->cpu_seconds > 0 && lt->cpu_seconds > 0) {
      const double per_mib = 1e3 / static_cast<double>(mib);
      state.counters["ours_cpu_ms_per_MiB"] = ours->cpu_seconds * per_mib;
      state.counters["lt_cpu_ms_per_MiB"] = lt->cpu_seconds * per_mib;
      state.counters["cpu_vs_lt"] = ours->cpu_seconds / lt->cpu_seconds;
      std::printf("  CPU         downloader's user + system per MiB: ours %.2f ms, libtorrent's %.2f ms, %s "
                  "(target <= 1)\n",
                  ours->cpu_seconds * per_mib, lt->cpu_seconds * per_mib,
                  ratio_text(ours->cpu_seconds, lt->cpu_seconds).c_str());
    }
    print_per_chunk(state, mib, *ours, *lt);
    std::printf("  CPUs        ours: providers %s, downloader %s; libtorrent: seeders %s, downloader %s\n",
                ours->provider_cpus.c_str(), ours->cpus.c_str(), lt->provider_cpus.c_str(), lt->cpus.c_str());
    std::fflush(stdout);
  }
  pin_process(own);
}

// Our downloads from 1 and from 3 providers in turns on the same CPUs, each pair right after
// the other, which of the two goes first alternating: the load of the machine drifts out of
// the ratio of each pair's times.
void provider_pairs(benchmark::State& state, const cpu_set_t& cpus) {
  constexpr int kPairs = 4;
  const std::size_t mib = big_file_mib();
  const fs::path file = files().of(mib);
  const cpu_set_t own = current_cpus();
  pin_process(cpus);
  for (auto _ : state) {
    std::vector<double> one, three, ratio;
    for (int i = 0; i < kPairs; ++i) {
      std::string why;
      std::optional<DownloadFigures> single, triple;
      if (i % 2 == 0) {
        single = our_download(file, 1, why);
        if (single) triple = our_download(file, 3, why);
      } else {
        triple = our_download(file, 3, why);
        if (triple) single = our_download(file, 1, why);
      }
      if (!single || !triple) {
        g_failed = true;
        state.SkipWithError(why.c_str());
        pin_process(own);
        return;
      }
      one.push_back(single->seconds);
      three.push_back(triple->seconds);
      ratio.push_back(triple->seconds / single->seconds);
      std::printf("  pair %d (%s first): 1 provider %.2f s, 3 providers %.2f s (%.2fx)\n    1: %s\n    3: %s\n", i + 1,
                  i % 2 == 0 ? "1" : "3", single->seconds, triple->seconds, ratio.back(),
                  spread_text(*single, chunk_count(mib)).c_str(), spread_text(*triple, chunk_count(mib)).c_str());
    }
    const double r = median(ratio);
    state.SetIterationTime(median(three));
    state.counters["one_provider_s"] = median(one);
    state.counters["three_providers_s"] = median(three);
    state.counters["three_vs_one"] = r;
    std::printf("download %zu MiB from 1 and from 3 providers in turns on CPUs %s: medians %.2f s and %.2f s; 3 "
                "providers took %.2fx the time of 1 (median of %d pairs, %.2f..%.2f; target <= 1)\n",
                mib, cpu_list(cpus).c_str(), median(one), median(three), r, kPairs,
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    std::fflush(stdout);
  }
  pin_process(own);
}

// The window against the default's, each run right after the other so both see the same
// load; the default (0) is run once per provider count and reused.
void window_figures(benchmark::State& state, std::size_t window, int providers) {
  const std::size_t mib = big_file_mib();
  const fs::path file = files().of(mib);
  for (auto _ : state) {
    std::string why;
    auto ours = our_download(file, providers, why, window);
    auto usual = our_download(file, providers, why);
    if (!ours || !usual) {
      g_failed = true;
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(ours->seconds);
    state.counters["MBps"] = mb_per_s(mib, ours->seconds);
    state.counters["default_MBps"] = mb_per_s(mib, usual->seconds);
    state.counters["time_vs_default"] = ours->seconds / usual->seconds;
    std::printf("download %zu MiB from %d provider%s, window %zu: %.2f s, %.1f MB/s, CPU %.2f ms per MiB; the "
                "default's right after: %.2f s, %.1f MB/s (%.2fx its time); spread %s\n",
                mib, providers, providers == 1 ? "" : "s", window, ours->seconds, mb_per_s(mib, ours->seconds),
                ours->cpu_seconds * 1e3 / static_cast<double>(mib), usual->seconds, mb_per_s(mib, usual->seconds),
                ours->seconds / usual->seconds, spread_text(*ours, chunk_count(mib)).c_str());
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
  if (argc == 10 && std::string(argv[1]) == "--download-child") return download_child(argv + 2);
  // Before any thread starts: every later one inherits the set.
  if (!pin_to_requested_cpus()) return std::fprintf(stderr, "download_bench: VORSEL_BENCH_CPUS not applicable\n"), 1;
  LogTimeline::install();
  benchmark::Initialize(&argc, argv);
  const std::size_t big = big_file_mib();
  std::printf("large file: %zu MiB (VORSEL_BENCH_BIG_MIB; the full figures: VORSEL_BENCH_BIG_MIB=240); CPUs %s "
              "(VORSEL_BENCH_CPUS); system calls %s\n",
              big, current_cpu_list().c_str(),
              SyscallCounting::available() ? "counted with perf stat" : "not counted (no perf stat that can count them)");
  const cpu_set_t all = current_cpus();
  const cpu_set_t two = first_cpus(all, 2);
  std::vector<std::pair<std::string, cpu_set_t>> cpu_sets = {{"", all}};
  if (CPU_COUNT(&all) > 2) cpu_sets.push_back({"/cpus:2", two});
  for (const auto& [suffix, cpus] : cpu_sets)
    for (int providers : {1, 3})
      benchmark::RegisterBenchmark(
          ("download_against_libtorrent/providers:" + std::to_string(providers) + suffix).c_str(),
          [providers, cpus](benchmark::State& s) { against_libtorrent(s, providers, cpus); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  for (const auto& [suffix, cpus] : cpu_sets)
    benchmark::RegisterBenchmark(("download_provider_pairs" + suffix).c_str(),
                                 [cpus](benchmark::State& s) { provider_pairs(s, cpus); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (int providers : {1, 3})
    for (std::size_t window : {8, 16, 32, 64})
      benchmark::RegisterBenchmark(("download_window/window:" + std::to_string(window) + "/providers:" +
                                    std::to_string(providers))
                                       .c_str(),
                                   [window, providers](benchmark::State& s) { window_figures(s, window, providers); })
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
  provider_sets().clear();
  return g_failed ? 1 : 0;
}
