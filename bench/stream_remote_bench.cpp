// The streaming server reading from another engine, each figure against the same read from
// the local store in the same run. Engine A holds the files; engine B, its peer over
// loopback, holds only their manifests (fetched before the clock starts).
//
//   stream_remote/first_byte
//             time to the first body byte of a 1-byte range whose chunk is only on A, through
//             B's stream URL, against the same range through A's (median and 90th
//             percentile of 5 files in 4 rounds, B's store emptied before each)
//   stream_remote/first_byte_behind_read_ahead
//             the same, for a range asked right after B answered the file's first chunk, so
//             that B's read-ahead of the chunks after it is under way (a seek while playing);
//             beside it, per file, the ratio to a remote range asked just before with nothing
//             under way.
//             Both are taken once the engines are idle after the shares (their provider
//             announcements run on after share_file returns)
//   stream_remote/whole_file
//             the large file (VORSEL_BENCH_BIG_MIB, 64 MiB unless set; 240 for the full
//             figures) read whole through B's stream URL against A's, and against B's
//             download of it (download_to_path, B's store emptied before each) in the same
//             run: target, the stream at least at the download's speed. The stream set against
//             the download is read between two downloads, against their mean; one read right
//             after the share, while A may still be announcing its chunks, is printed as well
//
// Prints; fails only on a wrong result (a length or bytes that differ from the file's).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_bench_support.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel::bench {

namespace {

bool g_failed = false;

// One GET on its own connection: the time to the first body byte, and the whole body
// compared, as it arrives, with `expected` (from `expected_offset` on) when given.
struct Fetched {
  bool ok = false;
  int status = 0;
  double first_byte_s = 0, total_s = 0;
  std::uint64_t body_bytes = 0;
  bool matches = true;
  std::string why;
};

Fetched http_get(const std::string& url, const std::string& range, std::ifstream* expected) {
  Fetched f;
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    f.why = "connect failed";
    return f;
  }
  std::string req = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + rest.substr(0, slash) +
                    "\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: " + range + "\r\n";
  req += "\r\n";
  const auto t0 = Clock::now();
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  std::vector<char> buf(1 << 20), want(1 << 20);
  bool in_body = false;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    std::size_t body_at = 0;
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      if (head.size() >= 12) f.status = std::atoi(head.c_str() + 9);
      body_at = static_cast<std::size_t>(n) - (head.size() - end - 4);
    }
    const std::size_t len = static_cast<std::size_t>(n) - body_at;
    if (len == 0) continue;
    if (f.body_bytes == 0) f.first_byte_s = seconds_since(t0);
    if (expected && f.matches) {
      expected->read(want.data(), static_cast<std::streamsize>(len));
      f.matches = static_cast<std::size_t>(expected->gcount()) == len &&
                  std::equal(buf.begin() + static_cast<std::ptrdiff_t>(body_at), buf.begin() + n, want.begin());
    }
    f.body_bytes += len;
  }
  f.total_s = seconds_since(t0);
  ::close(fd);
  f.ok = f.status == 200 || f.status == 206;
  if (!f.ok) f.why = "status " + std::to_string(f.status);
  return f;
}

// A and B, B bootstrapped from A.
struct Pair {
  BenchEngine a, b;
  std::string why;
  bool start() {
    if (auto r = a.start(free_port(), {}); !r) return why = r.error().full(), false;
    if (auto r = b.start(0, {a.address()}); !r) return why = r.error().full(), false;
    // Each has identified the other (waited for at most 2 s).
    LogTimeline::install().wait_for_identified_peers(2, std::chrono::seconds(2));
    return true;
  }
  // Shared on A; B holds the manifest only.
  std::optional<std::string> share_on_a(const fs::path& file) {
    auto id = a.handle.share_file(file.string(), "bench stream");
    if (!id) return why = id.error().full(), std::nullopt;
    if (auto m = b.handle.manifest_get(*id); !m) return why = "B's manifest lookup: " + m.error().full(), std::nullopt;
    return *id;
  }
};

Pair& pair() {
  static Pair* p = [] {
    auto* made = new Pair();  // lives to the end of the process, as the engines' threads do
    if (!made->start()) std::printf("engines failed to start: %s\n", made->why.c_str());
    return made;
  }();
  return *p;
}

void fail_with(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

// The value below which `share` of `v` lie (nearest rank).
double quantile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Waits until `dir` holds `n` files, at most two seconds, looking every half millisecond: the
// engines stay as awake as they were. Returns whether it did.
bool wait_for_files(const fs::path& dir, std::size_t n) {
  const auto end = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::size_t have = 0;
    for (const auto& e : fs::directory_iterator(dir)) have += e.is_regular_file() ? 1 : 0;
    if (have >= n) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

std::string one_byte_at(std::uint64_t at) { return "bytes=" + std::to_string(at) + "-" + std::to_string(at); }

// The time to the first byte of a 1-byte range at `at` of each of `files` files of `chunks`
// chunks, through B's stream URL and through A's. With `seek_after_start`, B is first asked
// for the file's first byte, which starts its read-ahead of chunks 1-5, and the range at
// `at` follows at once; before that, once the file before has all its chunks in B's store, a
// 1-byte range of the file's last chunk through B is the anchor of that same moment (nothing
// else under way), so that the cost of the running read-ahead shows as a ratio however loaded
// the machine is. Each round begins with the engines idle and B's store emptied, so every
// remote range asks A again.
void first_byte_of_ranges(benchmark::State& state, const char* what, std::uint64_t chunks, std::uint64_t at,
                          bool seek_after_start, std::uint32_t seed) {
  constexpr int kFiles = 5;
  constexpr int kRounds = 4;
  Pair& p = pair();
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir.path / ("clip-" + std::to_string(i) + ".bin");
    random_file(file, chunks * kChunkSize, seed + static_cast<std::uint32_t>(i));
    auto id = p.share_on_a(file);
    if (!id) return fail_with(state, p.why);
    ids.push_back(*id);
  }
  // B learns each file's providers before the clock starts (a lookup of its own otherwise
  // falls on whichever range comes first).
  for (const std::string& id : ids) {
    auto url_b = p.b.handle.get_stream_url(id);
    if (!url_b) return fail_with(state, "no stream URL");
    if (const Fetched primed = http_get(*url_b, "bytes=0-0", nullptr); !primed.ok) return fail_with(state, primed.why);
  }
  bool settled = true;
  for (auto _ : state) {
    std::vector<double> remote, local, idle_anchor, ratio;
    for (int round = 0; round < kRounds; ++round) {
      // The read-aheads of the round before end first; then B holds none of the chunks.
      settled = wait_until_idle() && settled;
      const fs::path b_chunks = p.b.dir.path / "chunks";
      for (const auto& e : fs::directory_iterator(b_chunks)) fs::remove(e.path());
      for (std::size_t f = 0; f < ids.size(); ++f) {
        const std::string& id = ids[f];
        auto url_b = p.b.handle.get_stream_url(id), url_a = p.a.handle.get_stream_url(id);
        if (!url_b || !url_a) return fail_with(state, "no stream URL");
        if (seek_after_start) {
          // Each file before brought 10 chunks: the anchor's, 0-5, and 9-11.
          settled = wait_for_files(b_chunks, 10 * f) && settled;
          const Fetched anchor = http_get(*url_b, one_byte_at((chunks - 1) * kChunkSize), nullptr);
          if (!anchor.ok || anchor.body_bytes != 1) return fail_with(state, "anchor range: " + anchor.why);
          const Fetched start = http_get(*url_b, "bytes=0-0", nullptr);
          if (!start.ok || start.body_bytes != 1) return fail_with(state, "first range: " + start.why);
          idle_anchor.push_back(anchor.first_byte_s);
        }
        const Fetched r = http_get(*url_b, one_byte_at(at), nullptr);
        const Fetched l = http_get(*url_a, one_byte_at(at), nullptr);
        if (!r.ok || r.body_bytes != 1) return fail_with(state, "remote range: " + r.why);
        if (!l.ok || l.body_bytes != 1) return fail_with(state, "local range: " + l.why);
        remote.push_back(r.first_byte_s);
        local.push_back(l.first_byte_s);
        if (seek_after_start) ratio.push_back(r.first_byte_s / idle_anchor.back());
      }
    }
    if (!settled) std::printf("first byte: the engines did not always go idle; measured anyway\n");
    const double rm = median(remote), lm = median(local), r90 = quantile(remote, 0.9);
    state.SetIterationTime(rm);
    state.counters["remote_ms"] = rm * 1e3;
    state.counters["remote_p90_ms"] = r90 * 1e3;
    state.counters["local_ms"] = lm * 1e3;
    state.counters["remote_vs_local"] = rm / lm;
    std::printf("first byte of %s: median %.2f ms, p90 %.2f ms (min %.2f, max %.2f; target <= 10 ms); from the "
                "local store %.3f ms (%.1fx); %d files x %d rounds\n",
                what, rm * 1e3, r90 * 1e3, *std::min_element(remote.begin(), remote.end()) * 1e3,
                *std::max_element(remote.begin(), remote.end()) * 1e3, lm * 1e3, rm / lm, kFiles, kRounds);
    if (seek_after_start) {
      state.counters["vs_idle_remote"] = median(ratio);
      std::printf("  the same file's last chunk through B just before, nothing under way: median %.2f ms, p90 %.2f "
                  "ms; the range behind the read-ahead at %.2fx that (median of the pairs, p90 %.2fx)\n",
                  median(idle_anchor) * 1e3, quantile(idle_anchor, 0.9) * 1e3, median(ratio), quantile(ratio, 0.9));
    }
    std::fflush(stdout);
  }
}

void first_byte(benchmark::State& state) {
  // A byte of the last chunk: read-ahead from an earlier request cannot have brought it.
  constexpr std::uint64_t kChunks = 4;
  first_byte_of_ranges(state, "a range on a remote engine's chunk", kChunks, (kChunks - 1) * kChunkSize + 1000,
                       false, 100);
}

void first_byte_behind_read_ahead(benchmark::State& state) {
  // The first byte starts a read-ahead of chunks 1-5; the seek lands past them, on chunk 9,
  // whose own read-ahead (10 and 11) stops short of the anchor's chunk 12.
  first_byte_of_ranges(state, "a remote range asked while the read-ahead of the file's start runs", 13,
                       9 * kChunkSize + 1000, true, 200);
}

void whole_file(benchmark::State& state) {
  const std::size_t mib = big_file_mib();
  Pair& p = pair();
  TempDir dir;
  const fs::path file = dir.path / "movie.bin";
  random_file(file, mib << 20, 7);
  auto id = p.share_on_a(file);
  if (!id) return fail_with(state, p.why);
  auto url_b = p.b.handle.get_stream_url(*id), url_a = p.a.handle.get_stream_url(*id);
  if (!url_b || !url_a) return fail_with(state, "no stream URL");
  // B's copies of the chunks go, so that each of its reads asks A again.
  auto empty_b_store = [&] {
    for (const auto& e : fs::directory_iterator(p.b.dir.path / "chunks")) fs::remove(e.path());
  };
  // B holds the manifest as fetched (not yet verified); its download makes it B's own. The
  // stream read after the download gets the fetched copy back, so both streams do the same work.
  const fs::path b_manifests = p.b.dir.path / "manifests";
  const fs::path fetched_copy = dir.path / "fetched.json";
  fs::copy_file(b_manifests / (*id + ".fetched.json"), fetched_copy);
  auto stream_from_b = [&](Fetched& r) -> bool {
    std::ifstream expect(file, std::ios::binary);
    empty_b_store();
    std::error_code ec;
    fs::remove(b_manifests / (*id + ".json"), ec);
    fs::copy_file(fetched_copy, b_manifests / (*id + ".fetched.json"), fs::copy_options::overwrite_existing, ec);
    r = http_get(*url_b, "", &expect);
    if (!r.ok) return fail_with(state, "whole file: " + r.why), false;
    if (r.body_bytes != (mib << 20) || !r.matches) return fail_with(state, "whole file: bytes differ from the file"), false;
    return true;
  };
  auto download_once = [&](double& seconds) -> bool {
    empty_b_store();
    const fs::path dest = dir.path / "downloaded.bin";
    const auto t0 = Clock::now();
    auto downloaded = p.b.handle.download_to_path(*id, dest.string());
    seconds = seconds_since(t0);
    if (!downloaded) return fail_with(state, "download: " + downloaded.error().full()), false;
    if (!same_contents(dest, file)) return fail_with(state, "download: bytes differ from the file"), false;
    fs::remove(dest);
    return true;
  };
  for (auto _ : state) {
    std::ifstream expect_l(file, std::ios::binary);
    // Right after the share: A may still be announcing its chunks as providers.
    Fetched early;
    if (!stream_from_b(early)) return;
    const Fetched l = http_get(*url_a, "", &expect_l);
    if (!l.ok) return fail_with(state, "whole file: " + l.why);
    if (l.body_bytes != (mib << 20) || !l.matches) return fail_with(state, "whole file: bytes differ from the file");
    // The stream set against the download runs between two downloads: A's state (its
    // announcements of the share may still be under way) is the same for both figures.
    double d1 = 0, d2 = 0;
    if (!download_once(d1)) return;
    Fetched r;
    if (!stream_from_b(r)) return;
    if (!download_once(d2)) return;
    const double download_s = (d1 + d2) / 2;
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    std::printf("whole %zu MiB through the stream URL right after the share (A may still be announcing): %.2f s, "
                "%.1f MB/s\n",
                mib, early.total_s, mb / early.total_s);
    state.counters["download_MBps"] = mb / download_s;
    state.counters["stream_vs_download"] = download_s / r.total_s;
    std::printf("whole %zu MiB by the same remote engine's download (to done, its fsync included), before and after "
                "the stream: %.2f s and %.2f s, %.1f MB/s; the stream at %.2fx the download's speed (target >= 1)\n",
                mib, d1, d2, mb / download_s, download_s / r.total_s);
    state.SetIterationTime(r.total_s);
    state.counters["MiB"] = static_cast<double>(mib);
    state.counters["remote_MBps"] = mb / r.total_s;
    state.counters["local_MBps"] = mb / l.total_s;
    state.counters["remote_vs_local"] = l.total_s / r.total_s;
    std::printf("whole %zu MiB through the stream URL: from a remote engine %.2f s, %.1f MB/s; from the local store "
                "%.2f s, %.1f MB/s (remote at %.2fx the local speed)\n",
                mib, r.total_s, mb / r.total_s, l.total_s, mb / l.total_s, l.total_s / r.total_s);
    std::fflush(stdout);
  }
}

}  // namespace

}  // namespace vorsel::bench

int main(int argc, char** argv) {
  using namespace vorsel::bench;
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  LogTimeline::install();
  benchmark::Initialize(&argc, argv);
  std::printf("large file: %zu MiB (VORSEL_BENCH_BIG_MIB; the full figures: VORSEL_BENCH_BIG_MIB=240)\n",
              big_file_mib());
  benchmark::RegisterBenchmark("stream_remote/first_byte", first_byte)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stream_remote/first_byte_behind_read_ahead", first_byte_behind_read_ahead)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stream_remote/whole_file", whole_file)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // The engines' threads outlive main's objects; no orderly stop is needed for figures.
  std::_Exit(g_failed ? 1 : 0);
}
