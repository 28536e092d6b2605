// Sharing a large file on an engine with no peers, against `cp` of the file plus
// `b3sum --num-threads 1` of it in the same run, split into the share's phases: the local
// work (read, digests, chunk files, manifest, index) up to the first manifest put's answer,
// the three failed puts with their fixed pauses, and the provider announcements.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/engine_bench_support.hpp"
#include "bench/engine_figures.hpp"

namespace vorsel::bench {

namespace {

struct ShareRound {
  double reference = 0, total = 0, local = 0, puts = 0, announcements = 0;
  std::string announced;  // "for N chunks"
};

void empty_folder(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
}

}  // namespace

int share_figures(std::size_t mib) {
  TempDir files;
  const fs::path file = files.path / "big.bin";
  random_file(file, mib << 20, 1);
  const std::string reference = "cp '" + file.string() + "' '" + (files.path / "copy.bin").string() +
                                "' && b3sum --num-threads 1 '" + file.string() + "' > /dev/null";

  BenchEngine engine;
  if (auto r = engine.start(0, {}); !r) {
    std::printf("share: engine start failed: %s\n", r.error().full().c_str());
    return 1;
  }
  const long rss_before = peak_rss_kib();
  LogTimeline& timeline = LogTimeline::install();
  // Other work on the machine shows in single runs: each figure is the best of three, the
  // store emptied before each share so that every chunk is written again.
  constexpr int kRounds = 3;
  std::optional<ShareRound> best;
  double best_reference = 0;
  for (int round = 0; round < kRounds; ++round) {
    ShareRound r;
    auto t0 = Clock::now();
    if (std::system(reference.c_str()) != 0) {
      std::printf("share: cp + b3sum failed (is b3sum installed?)\n");
      return 1;
    }
    r.reference = seconds_since(t0);
    fs::remove(files.path / "copy.bin");
    empty_folder(engine.dir.path / "chunks");
    empty_folder(engine.dir.path / "manifests");

    timeline.start_recording();
    t0 = Clock::now();
    auto id = engine.handle.share_file(file.string(), "");
    const auto t_end = Clock::now();
    const std::vector<LogLine> lines = timeline.stop_recording();
    if (!id) {
      // Files past about 247 MiB are refused: their manifest record exceeds the DHT's limit.
      std::printf("share: %s\n", id.error().full().c_str());
      return 1;
    }
    r.total = seconds_between(t0, t_end);
    const LogLine* first_put = first_line(lines, "DHT put(manifest)");
    if (!first_put) first_put = first_line(lines, "manifest published");
    const LogLine* announcing = first_line(lines, "[engine] announcing provider ");
    if (!first_put || !announcing) {
      std::printf("share: the share's log lines are missing; no phases\n");
      return 1;
    }
    r.local = seconds_between(t0, first_put->at);
    r.puts = seconds_between(first_put->at, announcing->at);
    r.announcements = seconds_between(announcing->at, t_end);
    r.announced = announcing->message.substr(std::string_view("[engine] announcing provider ").size());
    if (!best || r.local < best->local) best = r;
    if (round == 0 || r.reference < best_reference) best_reference = r.reference;
  }

  std::printf("share %zu MiB, best of %d: %.2f s in all (cp + b3sum: %.2f s, ratio %.2f)\n", mib, kRounds, best->total,
              best_reference, best->total / best_reference);
  std::printf("  local work to the first manifest put's answer: %.2f s, ratio %.2f (target <= 1.5)\n", best->local,
              best->local / best_reference);
  std::printf("  manifest puts with their fixed 300 ms pauses after each failure: %.2f s\n", best->puts);
  std::printf("  provider announcements (%s): %.2f s\n", best->announced.c_str(), best->announcements);
  std::printf("share peak memory: %ld KiB process peak, %ld KiB before the share (target: growth <= 64 MiB)\n",
              peak_rss_kib(), rss_before);
  return 0;
}

}  // namespace vorsel::bench
