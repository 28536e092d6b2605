// Figures of the streaming server over loopback, each against a reference measured in the
// same run. Prints; never fails on speed.
//
//   ttfb      1-byte range from the local store, median and p99 (target: median <= 2 ms)
//   whole     256 MiB file through the server vs reading its chunk files (target: >= 0.5x), and
//             vs the same files through a bare loopback socket, the ceiling of any server
//   clients   64 concurrent clients on different ranges: requests/s, peak resident memory
//   memory    "bytes=0-" of a 1 GiB file: chunks held at most, resident growth (<= 32 MiB)
//
// VORSEL_BENCH_STREAMING_ONLY names the figures to run ("whole", "ttfb,clients"); all unless set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/access_secret.hpp"
#include "engine/src/streaming/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libp2p::Bytes;
using namespace vorsel;
using namespace vorsel::streaming;

// Everything lies in the store; a network call would be a fault of the benchmark.
class NoNetwork final : public StreamingNetwork {
 public:
  // Each override ends with an error instead of an empty result, so a lookup that leaves the store
  // shows up as a failed request, which Client::get turns into an exception.
  asio::awaitable<Result<std::optional<Bytes>>> get_record(std::string) override { co_return fail("no network"); }
  asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string) override {
    co_return fail("no network");
  }
  asio::awaitable<Result<Bytes>> request_chunk(libp2p::PeerId, std::string, std::uint32_t) override {
    co_return fail("no network");
  }
  asio::awaitable<Result<Bytes>> fetch_over_gossip(std::string, std::chrono::milliseconds) override {
    co_return fail("no network");
  }
};

// Returns the number behind `field` in this process's status, or -1 if no line starts with it. The
// caller passes the colon too: for "VmRSS:   20480 kB" the rest is "   20480 kB", where stol skips
// the blanks and stops at the unit, giving 20480.
long resident_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A temporary data directory in the layout the server reads, removed with its contents by the
// destructor. main declares it before the io_context and the server, so it is destroyed after
// them.
struct Store {
  fs::path dir;
  Store() {
    // mkdtemp overwrites the six X in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vorsel-streaming-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "chunks");
    fs::create_directories(dir / "manifests");
  }
  ~Store() { fs::remove_all(dir); }

  // Cuts a file of `size` bytes into chunks of kChunkSize, stores each under its BLAKE3 digest and
  // lists the digests in file order in the manifest. The id is the caller's choice and is not
  // derived from the content.
  Manifest add(std::uint64_t size, bool zeros, const std::string& file_id) {
    Manifest m;
    m.file_id = file_id;
    m.mime = "video/webm";
    m.original_size = size;
    // Seeding with the size gives the same content on each run for the same size.
    std::mt19937_64 rng(size);
    for (std::uint64_t off = 0; off < size; off += kChunkSize) {
      // The last chunk takes what is left, so it is shorter when the size is not a multiple of
      // kChunkSize.
      Bytes chunk(std::min<std::uint64_t>(kChunkSize, size - off));
      if (!zeros)
        for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
      m.chunks.push_back(blake3::digest_hex(chunk));
      const auto path = dir / "chunks" / (m.chunks.back() + ".bin");
      // Equal chunks share one file. The all-zero file of the memory figure repeats one digest
      // through its manifest and takes a single chunk file on disk.
      if (!fs::exists(path)) write_file(path, chunk);
    }
    // The temporary stream is closed at the end of this statement, so the manifest is complete on
    // disk before the caller can request the file.
    std::ofstream(dir / "manifests" / (file_id + ".json")) << manifest_to_json_compact(m);
    return m;
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One blocking connection, reused by successive get calls. Each call reads its whole body, so the
// next one starts at a response header. It has no locking: one thread per Client.
struct Client {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::string host;
  std::vector<char> sink = std::vector<char>(256 * 1024);

  explicit Client(std::uint16_t port) {
    socket.connect({asio::ip::address_v4::loopback(), port});
    // Without this the kernel may hold back a small request until earlier data is acknowledged,
    // and that wait would enter the figures.
    socket.set_option(asio::ip::tcp::no_delay(true));
    host = "127.0.0.1:" + std::to_string(port);
  }
  // Returns the body length; the body is read into a small buffer and dropped.
  std::uint64_t get(const std::string& target, const std::string& range) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (!range.empty()) req.set(http::field::range, range);
    http::write(socket, req);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the header only; the body is read raw below, as a browser would
    http::read_header(socket, buffer, parser);
    // A refused request measures nothing: the figures below would be those of error pages.
    if (const unsigned status = parser.get().result_int(); status != 200 && status != 206)
      throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
    // The length alone tells where the body ends, as the connection stays open. An answer without
    // the header makes stoull throw.
    const std::uint64_t length = std::stoull(std::string(parser.get()[http::field::content_length]));
    // read_header may take in body bytes along with the header. They count first and are consumed,
    // so they are not parsed as the next response. For a 1-byte range that arrived with its
    // header, n is already 1 and the loop does not run.
    std::uint64_t n = std::min<std::uint64_t>(buffer.size(), length);
    buffer.consume(n);
    while (n < length) n += socket.read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), length - n)));
    return n;
  }
};


bool wanted(const std::string& figure) {
  const char* only = std::getenv("VORSEL_BENCH_STREAMING_ONLY");
  if (!only || !*only) return true;
  // The added commas make only whole names match: "ttfb,clients" becomes ",ttfb,clients,", which
  // contains ",clients," but not ",client,". Blanks are not trimmed.
  const std::string list = std::string(",") + only + ",";
  return list.find("," + figure + ",") != std::string::npos;
}

// The ceiling of any server over loopback: the file's chunk files in order through a bare
// socket with sendfile, read the way Client reads a body. Milliseconds from connect to the
// last byte.
double bare_socket_ms(const fs::path& dir, const Manifest& m) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free one. The acceptor listens before the thread starts, so the
  // connect below cannot come too early.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread sender([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    for (const auto& id : m.chunks) {
      const int fd = ::open((dir / "chunks" / (id + ".bin")).c_str(), O_RDONLY);
      off_t off = 0;
      // sendfile moves `off` forward itself and returns 0 at the end of the file, which ends the
      // loop.
      while (::sendfile(s.native_handle(), fd, &off, kChunkSize) > 0) {
      }
      ::close(fd);
    }
  });
  const auto t = Clock::now();
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::address_v4::loopback(), port});
  c.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> sink(256 * 1024);
  std::uint64_t n = 0;
  while (n < m.original_size) n += c.read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), m.original_size - n)));
  const double ms = ms_since(t);
  // The thread uses the acceptor, `dir` and `m` by reference, so it must end before this function
  // returns.
  sender.join();
  return ms;
}

}  // namespace

int main() {
  Store store;
  asio::io_context io;
  // Keeps run() from returning while the server has nothing pending.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto ctx = std::make_shared<StreamingContext>();
  ctx->data_dir = store.dir;
  // Shared with the server through the options; the clients and memory figures read the peak of
  // held chunks from it.
  auto counters = std::make_shared<StreamingCounters>();
  StreamingServerOptions options{std::make_shared<NoNetwork>(), {}, counters};
  // Blocks main until the server listens. main is not one of the threads running `io`, so they can
  // carry the coroutine on meanwhile. The port asked for is 0, and the result holds the real one.
  auto started = asio::co_spawn(io, start_streaming_server(ctx, 0, options), asio::use_future).get();
  if (!started) {
    std::printf("start failed: %s\n", started.error().message().c_str());
    return 1;
  }
  const std::uint16_t port = *started;
  // Every address but /health carries the process's access secret.
  const std::string root = "/s/" + process_access_secret();

  // ttfb
  if (wanted("ttfb")) {
    const Manifest small = store.add(4 * kChunkSize, false, std::string(64, 'a'));
    // Connected before the loop, so the times cover request and answer but no connection set-up.
    Client c(port);
    std::vector<double> times;
    for (int i = 0; i < 500; ++i) {
      const auto t = Clock::now();
      // First and last byte are the same, as both ends of a range are inclusive: i = 3 asks for
      // "bytes=2991-2991". Steps of 997 bytes spread the requests, up to offset 499 * 997 =
      // 497503.
      c.get(root + "/stream/" + small.file_id, "bytes=" + std::to_string(i * 997 % small.original_size) + "-" +
                                            std::to_string(i * 997 % small.original_size));
      times.push_back(ms_since(t));
    }
    // Sorted for the percentiles: of 500 times, index 250 is the median and index 495 the p99.
    std::sort(times.begin(), times.end());
    std::printf("ttfb      1-byte range, local store: median %.3f ms, p99 %.3f ms (target: median <= 2 ms)\n",
                times[times.size() / 2], times[times.size() * 99 / 100]);
  }

  // whole
  const bool big_needed = wanted("whole") || wanted("clients");
  // Built once for both figures that read it, and skipped when neither is wanted, since hashing
  // and writing 256 MiB takes time.
  const Manifest big = big_needed ? store.add(256ull << 20, false, std::string(64, 'b')) : Manifest{};
  if (wanted("whole")) {
    // Start values larger than any real time; each keeps the best of three rounds, which drops
    // rounds slowed by other load.
    double direct_ms = 1e300, served_ms = 1e300, bare_ms = 1e300;
    for (int round = 0; round < 3; ++round) {
      auto t = Clock::now();
      std::uint64_t n = 0;
      std::vector<char> buf(kChunkSize);
      for (const auto& id : big.chunks) {
        std::ifstream f(store.dir / "chunks" / (id + ".bin"), std::ios::binary);
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        n += static_cast<std::uint64_t>(f.gcount());
      }
      direct_ms = std::min(direct_ms, ms_since(t));
      bare_ms = std::min(bare_ms, bare_socket_ms(store.dir, big));
      Client c(port);
      t = Clock::now();
      // An empty range sends no Range header, so this asks for the whole file.
      const auto got = c.get(root + "/stream/" + big.file_id, "");
      served_ms = std::min(served_ms, ms_since(t));
      if (got != n || n != big.original_size) std::printf("whole: length mismatch %llu\n", (unsigned long long)got);
    }
    const double mb = big.original_size / 1e6;
    // Equal byte counts make the ratio of speeds the inverse ratio of times: 100 ms direct and 160
    // ms served give 0.63.
    std::printf("whole     256 MiB: direct read %.0f MB/s, through the server %.0f MB/s, ratio %.2f (target >= 0.5)\n",
                mb / (direct_ms / 1e3), mb / (served_ms / 1e3), direct_ms / served_ms);
    std::printf("whole     the same files through a bare loopback socket (sendfile, no HTTP): %.0f MB/s; "
                "the server at %.2f of it\n",
                mb / (bare_ms / 1e3), bare_ms / served_ms);
  }

  // clients
  if (wanted("clients")) {
    const int kClients = 64, kRequests = 40;
    std::atomic<int> failures{0};
    const auto t = Clock::now();
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      // `k` is copied because the loop changes it. The rest is captured by reference, which holds
      // as the threads are joined within this block.
      clients.emplace_back([&, k] {
        try {
          Client c(port);
          std::mt19937_64 rng(k);
          for (int i = 0; i < kRequests; ++i) {
            const std::uint64_t first = rng() % big.original_size;
            // Adds 0 to 2 * kChunkSize - 1, so a range has 1 to 2 * kChunkSize bytes, cut at the
            // last byte of the file.
            const std::uint64_t last = std::min(big.original_size - 1, first + (rng() % (2 * kChunkSize)));
            c.get(root + "/stream/" + big.file_id, "bytes=" + std::to_string(first) + "-" + std::to_string(last));
          }
        } catch (...) {
          // An exception leaving the thread would end the program. It is counted once per client,
          // as the first one ends that client's loop.
          ++failures;
        }
      });
    }
    for (auto& c : clients) c.join();
    const double secs = ms_since(t) / 1e3;
    // VmHWM is the highest resident size since the process started, so it also covers the clients
    // themselves and the figures run before.
    std::printf("clients   64 concurrent, ranges up to 512 KiB: %.0f requests/s, %d failures, peak resident %ld MiB, "
                "peak chunks held %lld\n",
                kClients * kRequests / secs, failures.load(), resident_kib("VmHWM:") / 1024,
                (long long)counters->peak_chunks_held.load());
  }

  // memory
  if (wanted("memory")) {
    const Manifest huge = store.add(1ull << 30, true, std::string(64, 'c'));
    // Drops the peak left by earlier figures, so the one printed belongs to this request.
    counters->peak_chunks_held = 0;
    const long before = resident_kib("VmRSS:");
    long peak = before;
    std::atomic<bool> done{false};
    // Samples the resident size every 5 ms during the transfer. `peak` is a plain variable: main
    // reads it only after the join, which orders the two threads.
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, resident_kib("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Client c(port);
    const auto t = Clock::now();
    const auto got = c.get(root + "/stream/" + huge.file_id, "bytes=0-");
    const double secs = ms_since(t) / 1e3;
    done = true;
    sampler.join();
    std::printf("memory    bytes=0- of 1 GiB: %llu bytes in %.2f s, chunks held at most %lld, resident growth %ld KiB "
                "(target <= 32 MiB)\n",
                (unsigned long long)got, secs, (long long)counters->peak_chunks_held.load(), peak - before);
  }

  std::printf("not measured here: time to first byte from a remote engine (needs running engines)\n");
  // stop() makes run() return even though the server still waits for connections; without it the
  // joins would not end.
  work.reset();
  io.stop();
  for (auto& th : threads) th.join();
  return 0;
}
