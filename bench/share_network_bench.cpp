// Sharing the large file (VORSEL_BENCH_BIG_MIB, 64 MiB unless set; 240 for the full figures)
// on one engine of a network of 12 over loopback, against `cp` of the file plus
// `b3sum --num-threads 1` of it in the same run. The share is split at the first manifest
// put: before it the local work (read, digests, chunk files, manifest), after it the
// manifest record and provider announcements going out to the other 11; the provider
// announcements and keyword records are also shown alone. Target: at most 3x cp + b3sum. Both
// run on the same CPUs (VORSEL_BENCH_CPUS pins the process, "4-7"; the set is printed).
//
//   share_network/engines:12
//
// Prints; fails only when the share fails.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_set.hpp"
#include "bench/engine_bench_support.hpp"

namespace vorsel::bench {

namespace {

bool g_failed = false;

void share_in_network(benchmark::State& state, int engines) {
  const std::size_t mib = big_file_mib();
  TempDir files;
  const fs::path file = files.path / "big.bin";
  random_file(file, mib << 20, 1);
  std::vector<std::unique_ptr<BenchEngine>> network;
  for (int i = 0; i < engines; ++i) {
    auto& e = network.emplace_back(std::make_unique<BenchEngine>());
    std::vector<std::string> seeds;
    if (i > 0) seeds.push_back(network[0]->address());
    if (auto r = e->start(i == 0 ? free_port() : 0, seeds); !r) {
      g_failed = true;
      state.SkipWithError(("engine start: " + r.error().full()).c_str());
      return;
    }
  }
  // Let the routing tables fill.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  BenchEngine& sharer = *network.back();
  const std::string reference = "cp '" + file.string() + "' '" + (files.path / "copy.bin").string() +
                                "' && b3sum --num-threads 1 '" + file.string() + "' > /dev/null";
  LogTimeline& timeline = LogTimeline::install();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (std::system(reference.c_str()) != 0) {
      state.SkipWithError("cp + b3sum failed (is b3sum installed?)");
      g_failed = true;
      return;
    }
    const double ref = seconds_since(t0);
    fs::remove(files.path / "copy.bin");

    timeline.start_recording();
    t0 = Clock::now();
    auto id = sharer.handle.share_file(file.string(), "bench network share");
    const auto t_end = Clock::now();
    const std::vector<LogLine> lines = timeline.stop_recording();
    if (!id) {
      g_failed = true;
      state.SkipWithError(("share: " + id.error().full()).c_str());
      return;
    }
    const double total = seconds_between(t0, t_end);
    state.SetIterationTime(total);
    state.counters["MiB"] = static_cast<double>(mib);
    state.counters["share_s"] = total;
    state.counters["cp_b3sum_s"] = ref;
    state.counters["share_vs_cp_b3sum"] = total / ref;
    std::printf("share %zu MiB on one of %d engines: %.2f s; cp + b3sum %.2f s; ratio %.2f (target <= 3); CPUs %s\n",
                mib, engines, total, ref, total / ref, current_cpu_list().c_str());
    const LogLine* first_put = first_line(lines, "DHT put(manifest)");
    if (!first_put) first_put = first_line(lines, "manifest published");
    if (first_put) {
      const double local = seconds_between(t0, first_put->at);
      state.counters["local_vs_cp_b3sum"] = local / ref;
      std::printf("  local work to the first manifest put: %.2f s (ratio %.2f); manifest record and provider "
                  "announcements to the network: %.2f s\n",
                  local, local / ref, seconds_between(first_put->at, t_end));
      // What follows the manifest record: the provider announcements and keyword records,
      // which run together.
      if (const LogLine* announcing = first_line(lines, "[engine] announcing provider for")) {
        const double records = seconds_between(announcing->at, t_end);
        state.counters["announce_s"] = records;
        std::printf("  of which provider announcements and keyword records: %.2f s (ratio to cp + b3sum %.2f)\n",
                    records, records / ref);
      }
    }
    std::fflush(stdout);
  }
}

}  // namespace

}  // namespace vorsel::bench

int main(int argc, char** argv) {
  using namespace vorsel::bench;
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  // Before any thread starts: the engines and cp + b3sum run on the same CPUs.
  if (!pin_to_requested_cpus()) return std::fprintf(stderr, "share_network_bench: VORSEL_BENCH_CPUS not applicable\n"), 1;
  LogTimeline::install();
  benchmark::Initialize(&argc, argv);
  std::printf("large file: %zu MiB (VORSEL_BENCH_BIG_MIB; the full figures: VORSEL_BENCH_BIG_MIB=240); "
              "b3sum is Debian's (package b3sum)\n",
              big_file_mib());
  benchmark::RegisterBenchmark("share_network/engines:12", [](benchmark::State& s) { share_in_network(s, 12); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(g_failed ? 1 : 0);
}
