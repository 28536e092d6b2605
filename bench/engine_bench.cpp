// Figures for the engine's own work. It prints; it never fails on slow figures.
//
//   share     a file of --share-mib MiB on an engine with no peers, against `cp` of the file
//             plus `b3sum --num-threads 1` of it (target: the local work at most 1.5x), with
//             the process's peak memory (target: at most 64 MiB over the start)
//   download  a file of --download-mib MiB over loopback from one engine and from three, in
//             MB/s (target 100 MB/s; peak memory at most 128 MiB over the start), with where
//             each chunk's time goes
//   search    median latency of a search of 20 tokens in a network of 25 nodes
//
//   engine_bench [--share-mib N] [--download-mib N] [--search-rounds N] [--only share|download|search]
//   (both sizes default to VORSEL_BENCH_BIG_MIB, else 64 MiB; the full figures: 240)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/engine_bench_support.hpp"
#include "bench/engine_figures.hpp"

int main(int argc, char** argv) {
  using namespace vorsel::bench;
  std::size_t share_mib = big_file_mib(), download_mib = big_file_mib();
  int search_rounds = 15;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--share-mib") share_mib = std::strtoul(argv[++i], nullptr, 10);
    if (arg == "--download-mib") download_mib = std::strtoul(argv[++i], nullptr, 10);
    if (arg == "--search-rounds") search_rounds = std::atoi(argv[++i]);
    if (arg == "--only") only = argv[++i];
  }
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  LogTimeline::install();
  // A file past about 247 MiB is refused: its manifest record would exceed the DHT's limit.
  if (share_mib > 240) {
    std::printf("share: %zu MiB cannot be published (manifest record limit); measuring 240 MiB\n", share_mib);
    share_mib = 240;
  }
  int rc = 0;
  if (only.empty() || only == "share") rc |= share_figures(share_mib);
  if (only.empty() || only == "download") {
    TempDir files;
    const fs::path file = files.path / "dl.bin";
    random_file(file, download_mib << 20, 2);
    rc |= download_figures(file, download_mib, 1);
    rc |= download_figures(file, download_mib, 3);
  }
  if (only.empty() || only == "search") rc |= search_figures(25, 20, search_rounds);
  return rc;
}
