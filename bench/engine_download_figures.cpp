// Downloading a large file over loopback from engines that all shared it, in MB/s, with
// where each chunk's time goes, read from the log lines of both sides: the provider lookup
// (with the storing of the chunk before), the connection and identify checks, the request's
// way to the provider, the provider's read of the chunk file, and the transfer with the
// digest check; the final fsync of the output is given apart (sync_timer.hpp).

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_bench_support.hpp"
#include "bench/engine_figures.hpp"
#include "bench/sync_timer.hpp"

namespace vorsel::bench {

namespace {

struct Phases {
  std::vector<double> lookup, checks, to_provider, provider_read, transfer;
  double finish = 0;  // after the last chunk: sync, size check, rename
  std::map<std::string, std::size_t> chunks_by_provider;
  std::size_t gossip_fallbacks = 0;
};

Phases split_phases(const std::vector<LogLine>& lines) {
  Phases p;
  const LogLine* start = first_line(lines, "[download] starting");
  if (!start) return p;
  Clock::time_point chunk_began = start->at, has = {}, sent = {}, arrived = {}, serving = {};
  for (const LogLine& l : lines) {
    const std::string& m = l.message;
    if (m.starts_with("[download] chunk ") && m.find(" provider(s), trying direct request") != std::string::npos) {
      has = sent = arrived = serving = l.at;
      p.lookup.push_back(seconds_between(chunk_began, l.at));
    } else if (m.starts_with("[dht] identify complete")) {
      sent = l.at;
      p.checks.push_back(seconds_between(has, l.at));
    } else if (m.starts_with("[dht] chunk request from")) {
      arrived = l.at;
      p.to_provider.push_back(seconds_between(sent, l.at));
    } else if (m.starts_with("[dht] serving chunk")) {
      serving = l.at;
      p.provider_read.push_back(seconds_between(arrived, l.at));
    } else if (m.starts_with("[download] chunk ") && m.find(" received from ") != std::string::npos) {
      p.transfer.push_back(seconds_between(serving, l.at));
      const std::size_t from = m.find(" received from ") + 15;
      ++p.chunks_by_provider[m.substr(from, m.find(' ', from) - from)];
      chunk_began = l.at;
    } else if (m.find("falling back to gossipsub") != std::string::npos) {
      ++p.gossip_fallbacks;
    } else if (m.starts_with("[download] complete")) {
      p.finish = seconds_between(chunk_began, l.at);
    }
  }
  return p;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

void print_phase(const char* what, const std::vector<double>& v) {
  std::printf("    %-52s median %6.2f ms, %6.2f s in all\n", what, median(v) * 1e3, sum(v));
}

}  // namespace

int download_figures(const fs::path& file, std::size_t mib, int providers) {
  std::vector<std::unique_ptr<BenchEngine>> holders;
  std::string id;
  for (int i = 0; i < providers; ++i) {
    auto& e = holders.emplace_back(std::make_unique<BenchEngine>());
    std::vector<std::string> seeds;
    if (i > 0) seeds.push_back(holders[0]->address());
    if (auto r = e->start(i == 0 ? free_port() : 0, seeds); !r)
      return std::printf("download: provider %d: %s\n", i + 1, r.error().full().c_str()), 1;
    auto shared = e->handle.share_file(file.string(), "bench download");
    if (!shared) return std::printf("download: share: %s\n", shared.error().full().c_str()), 1;
    id = *shared;
  }
  BenchEngine downloader;
  if (auto r = downloader.start(0, {holders[0]->address()}); !r)
    return std::printf("download: downloader: %s\n", r.error().full().c_str()), 1;
  // The figure is the chunk transfer: the downloader is handed the manifest, as its lookup
  // would cache it.
  const fs::path manifest = fs::path("manifests") / (id + ".json");
  fs::copy_file(holders[0]->dir.path / manifest, downloader.dir.path / manifest);
  // Let the downloader's routing table and the provider records settle; a lookup that
  // still finds nobody shows below as gossip fallbacks.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  TempDir out;
  const long rss_before = peak_rss_kib();
  LogTimeline& timeline = LogTimeline::install();
  timeline.start_recording();
  const SyncCalls syncs_before = sync_calls();
  const auto t0 = Clock::now();
  auto r = downloader.handle.download_to_path(id, (out.path / "out.bin").string());
  const double s = seconds_since(t0);
  const SyncCalls syncs = sync_calls();
  const std::vector<LogLine> lines = timeline.stop_recording();
  if (!r) return std::printf("download: %s\n", r.error().full().c_str()), 1;
  // The output's sync is the download's last one.
  const double final_sync = syncs.calls > syncs_before.calls ? syncs.last_seconds : 0.0;
  std::printf("download %zu MiB with %d provider%s over loopback: %.2f s, %.1f MB/s (target >= 100 MB/s); of which "
              "the final fsync %.3f s\n",
              mib, providers, providers == 1 ? "" : "s", s, static_cast<double>(mib) * 1048576.0 / 1e6 / s,
              final_sync);
  std::printf("  peak memory: %ld KiB process peak (all %d engines), %ld KiB before (target: growth <= 128 MiB)\n",
              peak_rss_kib(), providers + 1, rss_before);

  const Phases p = split_phases(lines);
  std::printf("  per chunk (%zu chunks):\n", p.lookup.size());
  print_phase("storing the previous chunk + provider lookup", p.lookup);
  print_phase("connection and identify checks", p.checks);
  print_phase("request on its way to the provider", p.to_provider);
  print_phase("provider reads the chunk file", p.provider_read);
  print_phase("transfer of the chunk + digest check", p.transfer);
  std::printf("    %-52s %6.2f ms\n", "after the last chunk: sync, size check, rename", p.finish * 1e3);
  std::printf("  chunks by provider:");
  for (const auto& [peer, n] : p.chunks_by_provider) std::printf(" %s..%s %zu", peer.substr(0, 4).c_str(),
                                                                 peer.substr(peer.size() - 4).c_str(), n);
  std::printf("; gossip fallbacks: %zu\n", p.gossip_fallbacks);
  return 0;
}

}  // namespace vorsel::bench
