// Figures for the transport stack on loopback: throughput of one yamux stream over Noise
// over TCP (ours, js-libp2p's, and raw TCP as the reference from the same run), connection
// set-up time (against a bare TCP connect from the same run), our dialer against a js-libp2p
// listener (set-up and one stream's MB/s, next to our dialer against our listener and raw
// TCP), memory per idle connection, and the thread switches per MiB one stream costs (against
// raw TCP's, same run). It prints; it never fails on slow figures.
//
//   transport_bench [--bytes N] [--js-listener-bytes N] [--connections N] [--setups N] [--no-js]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace asio = boost::asio;
using namespace libp2p;
using Clock = std::chrono::steady_clock;

namespace {

// 1 GiB, long enough that start-up effects weigh little in the MB/s.
constexpr uint64_t kDefaultBytes = uint64_t{1} << 30;
// js-libp2p moves far less than our stack: a smaller transfer says as much in less time.
constexpr uint64_t kDefaultJsListenerBytes = uint64_t{128} << 20;
constexpr size_t kJsListenerSetups = 50;
constexpr std::string_view kJsSinkProtocol = "/bench/sink/1.0.0";
constexpr size_t kDefaultConnections = 1000;
constexpr size_t kDefaultSetups = 200;
// Upper limit for first-contact set-ups, since each one needs two new key pairs; --setups can only
// lower it.
constexpr size_t kFirstContactSetups = 100;
constexpr uint64_t kHelperComparisonBytes = uint64_t{256} << 20;
// Runs of each kind; an odd number gives the median a true middle value.
constexpr int kHelperComparisonRuns = 3;
constexpr size_t kWriteChunk = 256 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr double kTargetMbPerS = 1000;
constexpr double kTargetRatioOfRawTcp = 0.7;
constexpr double kTargetSetupUs = 1000;
constexpr double kTargetRatioOverJs = 4;
// Per end, while the measurement covers both ends in one process; main halves it before comparing.
constexpr double kTargetIdleKiBPerEnd = 64;

struct Options {
  uint64_t bytes = kDefaultBytes;
  uint64_t js_listener_bytes = kDefaultJsListenerBytes;
  size_t connections = kDefaultConnections;
  size_t setups = kDefaultSetups;
  bool js = true;
};

// One io_context run by its own thread: the two ends of a connection live on different
// threads, as they would in two processes.
class Loop {
 public:
  // Members are initialised in the order they are declared: the context, the guard, then the
  // thread. The guard must exist before run() starts, or run() would find no work and return at
  // once.
  Loop() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() { stop(); }
  // After this nothing runs on the loop, so the caller may tear down what its work used.
  void stop() {
    // A second call does nothing, so the benchmarks may stop a loop themselves and leave the
    // destructor to call this again.
    if (!thread_.joinable()) return;
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  // Each call makes a new strand, so a caller that needs the same one twice has to keep it.
  asio::any_io_executor strand() { return asio::make_strand(ioc_); }
  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs `work` on `ex` and blocks the calling thread until it is done, so callers may let it use
// their locals by reference. Called from the loop's own thread it would wait for itself, and on a
// stopped loop it would wait forever.
template <class T>
T run_on(asio::any_io_executor ex, awaitable<T> work) {
  return asio::co_spawn(ex, std::move(work), asio::use_future).get();
}

[[noreturn]] void die(const Error& e, std::string_view what) {
  std::cerr << "transport_bench: " << what << ": " << e.full() << "\n";
  std::exit(1);
}

// Unwraps a result or ends the program with status 1, since a figure from a half-failed run would
// mean nothing.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(r.error(), what);
  return std::move(*r);
}

// Sender side: `n` bytes, half-close, then the receiver's 8-byte count.
awaitable<Result<uint64_t>> send_and_wait(ByteStream& s, uint64_t n) {
  std::vector<uint8_t> block(kWriteChunk, 0x5a);
  for (uint64_t left = n; left > 0;) {
    // The last write is shorter: 300000 bytes go out as 262144 and then 37856.
    size_t len = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (auto w = co_await s.write_all(BytesView(block.data(), len)); !w) co_return fail(std::move(w).error());
    left -= len;
  }
  // The receiver counts until eof, and this half-close is what gives it one. Without it the
  // receiver would keep reading and the wait for its count would never end. Waiting for the count
  // also makes the timed transfer last until the bytes have arrived, not just until they were
  // written.
  if (auto c = co_await s.close_write(); !c) co_return fail(std::move(c).error());
  std::array<uint8_t, 8> count{};
  if (auto r = co_await read_exact(s, count); !r) co_return fail(std::move(r).error());
  uint64_t v = 0;
  // Most significant byte first, matching count_and_answer: the last two bytes 1 and 0 give 256.
  for (uint8_t b : count) v = (v << 8) | b;
  co_return v;
}

// Receiver side: counts until eof, answers with the count.
awaitable<Result<void>> count_and_answer(ByteStream& s) {
  std::vector<uint8_t> buf(kReadChunk);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      // eof is the sender's half-close and the normal end; any other error is passed on without an
      // answer.
      if (n.error().is(Errc::eof)) break;
      co_return fail(std::move(n).error());
    }
    total += *n;
  }
  std::array<uint8_t, 8> count{};
  // Fills the array from the last byte back, shifting `total` down by eight bits each time, so 256
  // puts 0 in count[7] and 1 in count[6]. `total` is used up afterwards.
  for (int i = 7; i >= 0; --i, total >>= 8) count[static_cast<size_t>(i)] = static_cast<uint8_t>(total);
  if (auto w = co_await s.write_all(count); !w) co_return w;
  co_return co_await s.close_write();
}

// Decimal megabytes: 1 GiB in one second is 1073.7 MB/s.
double mb_per_s(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// A listener on 127.0.0.1 whose accepted connections go to `on_raw` on a fresh strand.
class BenchListener {
 public:
  template <class F>
  BenchListener(Loop& loop, F on_raw) : loop_(loop), transport_(loop.strand()) {
    listener_ = must(transport_.listen(Multiaddr::from_tcp("127.0.0.1", 0)), "listen");
    // Must finish before the accept loop starts, because both take events from the same listener
    // and one could swallow what the other waits for. Port 0 was asked for, so the real address is
    // known only from this event.
    address_ = run_on(loop.strand(), first_address());
    asio::co_spawn(loop.strand(), accept_loop(std::move(on_raw)), asio::detached);
  }
  ~BenchListener() {
    // Closing from the loop's thread keeps the listener single-threaded.
    run_on(loop_.strand(), [this]() -> awaitable<void> {
      listener_->close();
      co_return;
    }());
  }
  const Multiaddr& address() const { return address_; }

 private:
  // Drops other events until the first address comes; an error ends the program.
  awaitable<Multiaddr> first_address() {
    for (;;) {
      auto ev = must(co_await listener_->next(), "listener address");
      if (auto* a = std::get_if<ListenerNewAddress>(&ev)) co_return a->address;
    }
  }
  // Hands over connections until next() reports an error. Events other than a new connection are
  // ignored. `on_raw` runs on the loop's thread and holds up further accepts, so callers spawn a
  // coroutine for longer work.
  template <class F>
  awaitable<void> accept_loop(F on_raw) {
    for (;;) {
      auto ev = co_await listener_->next();
      if (!ev) co_return;
      if (auto* raw = std::get_if<RawConnection>(&*ev)) on_raw(std::move(*raw), loop_.strand());
    }
  }

  // Only a reference: the Loop must outlive the listener and still be running when the destructor
  // closes it.
  Loop& loop_;
  TcpTransport transport_;
  ListenerPtr listener_;
  Multiaddr address_;
};

// Thread switches of the whole process so far (every thread, voluntary or not): each is a
// hand-off between threads or a wait for the peer.
long context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// For example, 2048 switches over 1 GiB are 2 per MiB. `bytes` must not be 0, which parse_options
// sees to.
double per_mib(long count, uint64_t bytes) { return static_cast<double>(count) * 1048576.0 / static_cast<double>(bytes); }

// With `switches_per_mib`, also the thread switches per MiB moved (both ends).
double bench_raw_tcp(uint64_t bytes, double* switches_per_mib = nullptr) {
  // The loops are declared first, so the listener below is destroyed while they still run; its
  // destructor needs that.
  Loop server, client;
  BenchListener listener(server, [](RawConnection raw, asio::any_io_executor ex) {
    // The lambda goes to co_spawn uncalled, so co_spawn keeps it, and the stream in its capture,
    // until the coroutine ends.
    asio::co_spawn(
        ex,
        [s = std::move(raw.stream)]() -> awaitable<void> { (void)co_await count_and_answer(*s); },
        asio::detached);
  });
  auto ex = client.strand();
  TcpTransport transport(ex);
  return run_on(ex, [&]() -> awaitable<double> {
    auto raw = must(co_await transport.dial(listener.address(), ex), "raw dial");
    // Read after the dial, so the cost of connecting stays out of the count.
    const long switches = context_switches();
    auto start = Clock::now();
    auto got = must(co_await send_and_wait(*raw.stream, bytes), "raw transfer");
    auto took = Clock::now() - start;
    if (switches_per_mib) *switches_per_mib = per_mib(context_switches() - switches, bytes);
    // A lost or doubled byte would falsify the speed, so a wrong count ends the program.
    if (got != bytes) die(Error(Errc::failed, std::to_string(got) + " bytes arrived"), "raw transfer");
    co_return mb_per_s(bytes, took);
  }());
}

// Takes a copy because it sorts. An empty list gives 0, and an even count gives the upper of the
// two middle values: 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median time of a bare TCP connect to a listener that accepts and closes, one at a time.
double raw_setup_median_us(size_t setups) {
  Loop server, client;
  BenchListener listener(server, [](RawConnection, asio::any_io_executor) {});
  auto ex = client.strand();
  TcpTransport transport(ex);
  std::vector<double> us;
  for (size_t i = 0; i < setups; ++i)
    us.push_back(run_on(ex, [&]() -> awaitable<double> {
      auto start = Clock::now();
      auto raw = must(co_await transport.dial(listener.address(), ex), "raw dial");
      // The time is taken before `raw` goes out of scope, so closing the connection is not part of
      // it.
      co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }()));
  return median(std::move(us));
}

// A session with the strand its framing runs on, where it must be closed.
struct OpenSession {
  asio::any_io_executor executor;
  std::shared_ptr<yamux::Session> session;
};

// Closes each session on its own strand and waits for it. The loops must still be running, so this
// comes before Loop::stop().
void close_all(std::vector<OpenSession>& sessions) {
  for (auto& s : sessions)
    run_on(s.executor, [&s]() -> awaitable<void> {
      s.session->close();
      co_return;
    }());
}

// Sessions accepted by the listener, kept so their connections stay open.
struct AcceptedSessions {
  // The listener's loop adds sessions while the benchmark's thread polls count().
  std::mutex mu;
  std::vector<OpenSession> sessions;
  size_t failures = 0;

  size_t count() {
    std::lock_guard lock(mu);
    // Failures count as well, so a benchmark waiting for n connections does not hang when an
    // upgrade fails.
    return sessions.size() + failures;
  }
};

// The listening end of the stack: upgrades every connection with the upgrader `pick` gives
// for it; with `sink`, answers the first stream of each session by counting its bytes.
template <class Pick>
std::unique_ptr<BenchListener> stack_listener(Loop& loop, Pick pick, AcceptedSessions& accepted, bool sink) {
  // `accepted` and the upgraders are held by reference and must outlive the coroutines spawned
  // here; the benchmarks stop their loops before those go out of scope.
  return std::make_unique<BenchListener>(loop, [pick, &accepted, sink](RawConnection raw,
                                                                      asio::any_io_executor ex) mutable {
    // Called once per connection and before the coroutine is spawned, so the choices follow the
    // order of accepting even if upgrades overlap.
    const Upgrader& upgrader = pick();
    asio::co_spawn(
        ex,
        [&upgrader, &accepted, sink, ex, raw = std::move(raw)]() mutable -> awaitable<void> {
          auto muxed = co_await upgrader.upgrade_inbound(std::move(raw), ex);
          if (!muxed) {
            std::lock_guard lock(accepted.mu);
            ++accepted.failures;
            co_return;
          }
          auto session = muxed->session;
          {
            std::lock_guard lock(accepted.mu);
            // This copy keeps the session alive after the coroutine has ended, and the strand is
            // kept with it so close_all can close it there.
            accepted.sessions.push_back({ex, session});
          }
          if (sink) {
            // Waits for the peer to open a stream. A session closed without one, as in the set-up
            // runs, makes this fail and the coroutine simply ends.
            auto stream = co_await session->accept_stream();
            if (stream) (void)co_await count_and_answer(**stream);
          }
        },
        asio::detached);
  });
}

// For a listener with one identity: each connection gets the same upgrader, which must outlive the
// listener's work.
std::unique_ptr<BenchListener> stack_listener(Loop& loop, const Upgrader& upgrader, AcceptedSessions& accepted,
                                              bool sink) {
  return stack_listener(loop, [&upgrader]() -> const Upgrader& { return upgrader; }, accepted, sink);
}

struct StackFigures {
  double mb_per_s = 0;
  double switches_per_mib = 0;  // thread switches per MiB on the one stream, both ends
  double setup_median_us = 0;
  double setup_mean_us = 0;
};

// With `parallel_frames` off, both ends seal and open every frame on the connection's own
// thread, without the cipher helpers.
StackFigures bench_stack(uint64_t bytes, size_t setups, bool parallel_frames = true) {
  Loop server, client;
  UpgradeConfig config;
  config.noise.parallel_frames = parallel_frames;
  Upgrader server_up(crypto::Ed25519Keypair::generate(), config);
  Upgrader client_up(crypto::Ed25519Keypair::generate(), config);
  auto server_id = PeerId::from_public_key(server_up.keypair().public_key());
  AcceptedSessions accepted;
  auto listener = stack_listener(server, server_up, accepted, true);
  auto addr = listener->address();
  StackFigures f;

  // Set-up: TCP connect, Noise handshake and yamux, one connection at a time.
  std::vector<double> us;
  for (size_t i = 0; i < setups; ++i) {
    auto ex = client.strand();
    TcpTransport transport(ex);
    us.push_back(run_on(ex, [&]() -> awaitable<double> {
      auto start = Clock::now();
      auto raw = must(co_await transport.dial(addr, ex), "dial");
      auto muxed = must(co_await client_up.upgrade_outbound(std::move(raw), server_id, ex), "upgrade");
      // Taken before the close, so only connecting and upgrading are timed.
      auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      muxed.session->close();
      co_return took;
    }()));
  }
  // Guards the mean against a division by zero when no set-ups were asked for.
  if (!us.empty()) {
    f.setup_median_us = median(us);
    f.setup_mean_us = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  }

  auto ex = client.strand();
  TcpTransport transport(ex);
  f.mb_per_s = run_on(ex, [&]() -> awaitable<double> {
    auto raw = must(co_await transport.dial(addr, ex), "dial");
    auto muxed = must(co_await client_up.upgrade_outbound(std::move(raw), server_id, ex), "upgrade");
    // Connection and stream are opened before the clock starts; the figure is the transfer alone.
    auto stream = must(co_await muxed.session->open_stream(), "open stream");
    const long switches = context_switches();
    auto start = Clock::now();
    auto got = must(co_await send_and_wait(*stream, bytes), "transfer");
    auto took = Clock::now() - start;
    f.switches_per_mib = per_mib(context_switches() - switches, bytes);
    if (got != bytes) die(Error(Errc::failed, std::to_string(got) + " bytes arrived"), "transfer");
    muxed.session->close();
    co_return mb_per_s(bytes, took);
  }());
  // The order matters: first no new connections, then the sessions are closed on loops that still
  // run, then the loops stop. After that no coroutine can touch `accepted` or the upgraders when
  // they are destroyed.
  listener.reset();
  close_all(accepted.sessions);
  client.stop();
  server.stop();
  return f;
}

// Set-up with a peer never met before: fresh identities on both sides for every connection,
// so each handshake checks both static-key signatures (a peer met again skips that check).
double first_contact_setup_median_us(size_t setups) {
  Loop server, client;
  std::vector<std::unique_ptr<Upgrader>> listeners, dialers;
  for (size_t i = 0; i < setups; ++i) {
    // All key pairs are made before the first dial, so generating them is not timed. The vectors
    // no longer change once the listener runs and reads them from its own thread.
    listeners.push_back(std::make_unique<Upgrader>(crypto::Ed25519Keypair::generate()));
    dialers.push_back(std::make_unique<Upgrader>(crypto::Ed25519Keypair::generate()));
  }
  // One connection at a time, so connections arrive in dial order.
  std::atomic<size_t> next{0};
  AcceptedSessions accepted;
  auto listener = stack_listener(
      server, [&]() -> const Upgrader& { return *listeners[next.fetch_add(1) % listeners.size()]; }, accepted, false);
  auto addr = listener->address();
  std::vector<double> us;
  for (size_t i = 0; i < setups; ++i) {
    auto ex = client.strand();
    TcpTransport transport(ex);
    // Dial i names upgrader i as the peer it expects, which matches only while the listener's
    // counter advances by one per dial. A second connection running alongside would break the
    // pairing.
    const PeerId remote = PeerId::from_public_key(listeners[i]->keypair().public_key());
    us.push_back(run_on(ex, [&]() -> awaitable<double> {
      auto start = Clock::now();
      auto raw = must(co_await transport.dial(addr, ex), "dial");
      auto muxed = must(co_await dialers[i]->upgrade_outbound(std::move(raw), remote, ex), "upgrade");
      auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      muxed.session->close();
      co_return took;
    }()));
  }
  listener.reset();
  close_all(accepted.sessions);
  client.stop();
  server.stop();
  return median(std::move(us));
}

// The second number in statm is the resident size in pages: 1000 pages of 4096 bytes are 4096000
// bytes.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Room for both ends of every connection plus the program's own descriptors.
size_t raise_fd_limit(size_t connections) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Each connection takes two descriptors here, one per end: 1000 connections ask for 2256.
  rlim_t want = static_cast<rlim_t>(connections * 2 + 256);
  if (lim.rlim_cur < want) {
    // A process may raise its soft limit only up to the hard one, so the wish is cut there and the
    // limit is read back to see what was granted.
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur >= want) return connections;
  // How many connections fit under a smaller limit: 1024 descriptors leave (1024 - 256) / 2 = 384.
  // At 256 or fewer none do.
  return lim.rlim_cur > 256 ? static_cast<size_t>((lim.rlim_cur - 256) / 2) : 0;
}

struct MemoryFigures {
  // The number the descriptor limit allowed, which can be lower than the one asked for.
  size_t connections = 0;
  double bytes_per_connection = 0;  // both ends, they are in this process
};

MemoryFigures bench_idle_memory(size_t connections) {
  MemoryFigures m;
  m.connections = raise_fd_limit(connections);
  Loop server, client;
  Upgrader server_up(crypto::Ed25519Keypair::generate());
  Upgrader client_up(crypto::Ed25519Keypair::generate());
  auto server_id = PeerId::from_public_key(server_up.keypair().public_key());
  AcceptedSessions accepted;
  // With no sink the listener's coroutine ends after the upgrade, so what remains per connection
  // is an idle session.
  auto listener = stack_listener(server, server_up, accepted, false);
  auto addr = listener->address();

  std::vector<OpenSession> sessions;
  TcpTransport transport(client.strand());
  // Opens one connection on a strand of its own and returns the session with that strand. The
  // caller must keep it, so the connection stays open while memory is measured.
  auto open_one = [&]() {
    auto cex = client.strand();
    return OpenSession{cex, run_on(cex, [&, cex]() -> awaitable<std::shared_ptr<yamux::Session>> {
      auto raw = must(co_await transport.dial(addr, cex), "dial");
      co_return must(co_await client_up.upgrade_outbound(std::move(raw), server_id, cex), "upgrade").session;
    }())};
  };
  // One warm-up connection, so allocator pools and first-use set-up are not counted.
  sessions.push_back(open_one());
  while (accepted.count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Read only when the listener has finished the warm-up connection too, or part of that one would
  // be counted.
  size_t before = resident_bytes();
  for (size_t i = 0; i < m.connections; ++i) sessions.push_back(open_one());
  while (accepted.count() < m.connections + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Let the last handshakes' buffers settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t after = resident_bytes();
  // The sizes are unsigned, so a plain difference would wrap to a huge number if memory had
  // shrunk. Taking the smaller value gives 0 instead: with 90 after and 100 before it is 90 - 90.
  if (m.connections > 0)
    m.bytes_per_connection = static_cast<double>(after - std::min(after, before)) / static_cast<double>(m.connections);

  listener.reset();
  close_all(sessions);
  close_all(accepted.sessions);
  client.stop();
  server.stop();
  return m;
}

struct JsFigures {
  double mb_per_s = 0;
  double setup_ms = 0;
};

// The js-libp2p pair runs in node (tests/interop/js/throughput.mjs).
std::optional<JsFigures> bench_js(uint64_t bytes, std::string& why_not) {
  std::filesystem::path dir = VORSEL_INTEROP_JS_DIR;
  std::string node = VORSEL_NODE_EXECUTABLE;
  if (node.empty() || !std::filesystem::is_directory(dir / "node_modules" / "libp2p")) {
    why_not = "node or tests/interop/js/node_modules missing (run scripts/install-deps.sh --test)";
    return std::nullopt;
  }
  // The single quotes keep a path with blanks together as one shell argument.
  std::string cmd = "'" + node + "' --import '" + (dir / "polyfill.mjs").string() + "' '" +
                    (dir / "throughput.mjs").string() + "' --bytes " + std::to_string(bytes);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    why_not = "cannot start node";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose, so the child cannot block on a full pipe while
  // we wait for it to exit.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (status != 0 || j.is_discarded() || !j.contains("mb_per_s")) {
    why_not = "the js run failed: " + out;
    return std::nullopt;
  }
  return JsFigures{j["mb_per_s"].get<double>(), j.value("setup_ms", 0.0)};
}

// The js-libp2p sink listener (tests/bootstrap/js/sink_peer.mjs) as a child process: it
// prints its address on one line and stops when its standard input closes.
class JsSinkPeer {
 public:
  static std::optional<JsSinkPeer> start(std::string& why_not) {
    std::filesystem::path dir = VORSEL_BOOTSTRAP_JS_DIR;
    std::string node = VORSEL_NODE_EXECUTABLE;
    if (node.empty() || !std::filesystem::is_directory(dir / "node_modules" / "libp2p")) {
      why_not = "node or tests/bootstrap/js/node_modules missing (run scripts/install-deps.sh --test)";
      return std::nullopt;
    }
    // `in` becomes the child's standard input and `out` its standard output; index 0 is the
    // reading end, 1 the writing end.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      why_not = "pipe failed";
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept this writing end, its own standard input would never reach eof, and
    // closing ours would not stop it.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The script names below are relative, so the child has to start in this directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string import = "--import=./polyfill.mjs", script = "sink_peer.mjs";
    char* argv[] = {node.data(), import.data(), script.data(), nullptr};
    JsSinkPeer peer;
    // posix_spawn returns the error number itself, 0 meaning success, and does not report through
    // errno.
    const int rc = ::posix_spawn(&peer.pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the check of `rc`, so the destructor closes this end on the error returns as
    // well.
    peer.stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      why_not = "cannot start node";
      return std::nullopt;
    }
    // The read ends at the newline, or at eof when the child exits without printing one. That eof
    // can arrive only because our copy of the writing end was closed above.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("addr")) {
      why_not = "the js listener printed no address: " + line;
      return std::nullopt;
    }
    peer.address_ = j["addr"].get<std::string>();
    return peer;
  }
  // The source is left with -1 in both fields, so its destructor neither closes the pipe nor waits
  // for the child that now belongs to the new object.
  JsSinkPeer(JsSinkPeer&& o) noexcept : pid_(std::exchange(o.pid_, -1)), stdin_(std::exchange(o.stdin_, -1)),
                                        address_(std::move(o.address_)) {}
  ~JsSinkPeer() {
    // Closing the pipe is the child's signal to stop, so it must come before waitpid, which would
    // otherwise block for good.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  JsSinkPeer() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

// Our dialer against the js listener: connection set-up (TCP, Noise, yamux) one at a time,
// then one stream that negotiates the sink protocol and moves `bytes`.
std::optional<StackFigures> bench_js_listener(uint64_t bytes, size_t setups, std::string& why_not) {
  auto peer = JsSinkPeer::start(why_not);
  if (!peer) return std::nullopt;
  auto addr = Multiaddr::parse(peer->address());
  // The handshake needs the identity to expect, so an address without a peer id cannot be used.
  if (!addr || !addr->last_peer_id()) {
    why_not = "bad js listener address " + peer->address();
    return std::nullopt;
  }
  const PeerId remote = *addr->last_peer_id();
  // The peer id goes to the upgrader separately; the transport dials the address without it.
  const Multiaddr dial_addr = addr->without_trailing_p2p();
  Loop client;
  Upgrader client_up(crypto::Ed25519Keypair::generate());
  StackFigures f;
  std::vector<double> us;
  for (size_t i = 0; i < setups; ++i) {
    auto ex = client.strand();
    TcpTransport transport(ex);
    us.push_back(run_on(ex, [&]() -> awaitable<double> {
      auto start = Clock::now();
      auto raw = must(co_await transport.dial(dial_addr, ex), "dial js");
      auto muxed = must(co_await client_up.upgrade_outbound(std::move(raw), remote, ex), "upgrade js");
      auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      muxed.session->close();
      co_return took;
    }()));
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // The upper middle value, as median() gives; sorting in place does not change the sum for the
    // mean.
    f.setup_median_us = us[us.size() / 2];
    f.setup_mean_us = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  }
  auto ex = client.strand();
  TcpTransport transport(ex);
  f.mb_per_s = run_on(ex, [&]() -> awaitable<double> {
    auto raw = must(co_await transport.dial(dial_addr, ex), "dial js");
    auto muxed = must(co_await client_up.upgrade_outbound(std::move(raw), remote, ex), "upgrade js");
    auto stream = must(co_await muxed.session->open_stream(), "open stream to js");
    const std::string protocols[] = {std::string(kJsSinkProtocol)};
    // The script's listener serves the sink under this protocol name, so it is agreed before any
    // data. The clock starts afterwards and leaves the negotiation out.
    must(co_await multistream::select_outbound(*stream, protocols), "sink protocol");
    auto start = Clock::now();
    auto got = must(co_await send_and_wait(*stream, bytes), "transfer to js");
    auto took = Clock::now() - start;
    if (got != bytes) die(Error(Errc::failed, std::to_string(got) + " bytes arrived"), "transfer to js");
    muxed.session->close();
    co_return mb_per_s(bytes, took);
  }());
  client.stop();
  return f;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after an option and moves `i` past it, so the loop does not read the value
    // as an option. A missing value exits with status 2, and text that is not a number makes
    // stoull throw.
    auto next = [&]() -> unsigned long long {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return std::stoull(argv[++i]);
    };
    if (a == "--bytes") o.bytes = next();
    else if (a == "--js-listener-bytes") o.js_listener_bytes = next();
    else if (a == "--connections") o.connections = next();
    else if (a == "--setups") o.setups = next();
    else if (a == "--no-js") o.js = false;
    else {
      std::cerr << "usage: transport_bench [--bytes N] [--js-listener-bytes N] [--connections N] [--setups N] "
                   "[--no-js]\n";
      std::exit(2);
    }
  }
  // At least one byte has to move, as per_mib divides by the size.
  if (o.bytes == 0) o.bytes = 1;
  if (o.js_listener_bytes == 0) o.js_listener_bytes = 1;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  std::printf("transport benchmark: %.0f MiB over one stream on 127.0.0.1\n",
              static_cast<double>(opt.bytes) / (1024.0 * 1024.0));
  // Output to a pipe or file is buffered in blocks; flushing after each figure shows it while the
  // next, slower one runs.
  std::fflush(stdout);

  double raw_switches = 0;
  double raw = bench_raw_tcp(opt.bytes, &raw_switches);
  std::printf("  raw TCP                          %9.1f MB/s\n", raw);
  std::fflush(stdout);

  // Kept for the rest of the run: the js comparison and the set-up lines below reuse these
  // figures.
  StackFigures cpp = bench_stack(opt.bytes, opt.setups);
  const double of_raw = cpp.mb_per_s / raw;
  std::printf("  C++   yamux/Noise/TCP            %9.1f MB/s  (%.2f of raw TCP, target >= %.1f: %s; target >= %.0f MB/s: %s)\n",
              cpp.mb_per_s, of_raw, kTargetRatioOfRawTcp, of_raw >= kTargetRatioOfRawTcp ? "met" : "missed",
              kTargetMbPerS, cpp.mb_per_s >= kTargetMbPerS ? "met" : "missed");
  std::printf("  thread switches per MiB on one stream (both ends, every thread): raw TCP %.1f, C++ %.1f (%.2fx)\n",
              raw_switches, cpp.switches_per_mib, raw_switches > 0 ? cpp.switches_per_mib / raw_switches : 0.0);
  std::fflush(stdout);

  {
    // The cipher helpers' share: runs with and without them, alternating, so that the
    // machine's load falls alike on both.
    const uint64_t bytes = std::min<uint64_t>(opt.bytes, kHelperComparisonBytes);
    std::vector<double> with, without;
    for (int i = 0; i < kHelperComparisonRuns; ++i) {
      // With 0 set-ups each call goes straight to the transfer, and only its speed is used.
      without.push_back(bench_stack(bytes, 0, false).mb_per_s);
      with.push_back(bench_stack(bytes, 0, true).mb_per_s);
    }
    const double w = median(with), wo = median(without);
    std::printf("  one stream, frames on the connection's thread only %.1f MB/s, with the cipher helpers %.1f MB/s "
                "(%.2fx; medians of %d alternating runs of %.0f MiB)\n",
                wo, w, wo > 0 ? w / wo : 0.0, kHelperComparisonRuns, static_cast<double>(bytes) / 1048576.0);
    std::fflush(stdout);
  }

  // Stays empty with --no-js or after a failed run, and the js set-up line further down is then
  // left out.
  std::optional<JsFigures> js;
  if (opt.js) {
    std::string why_not;
    js = bench_js(opt.bytes, why_not);
    if (js) {
      double ratio = cpp.mb_per_s / js->mb_per_s;
      std::printf("  js    yamux/Noise/TCP            %9.1f MB/s  (%.2f of raw TCP)\n", js->mb_per_s,
                  js->mb_per_s / raw);
      std::printf("  C++ / js                         %9.1fx      (target >= %.0fx: %s)\n", ratio,
                  kTargetRatioOverJs, ratio >= kTargetRatioOverJs ? "met" : "missed");
    } else {
      std::printf("  js    yamux/Noise/TCP            skipped: %s\n", why_not.c_str());
    }
  }

  const double raw_connect_us = raw_setup_median_us(opt.setups);
  std::printf("  set-up TCP+Noise+yamux, C++      median %.0f us, mean %.0f us over %zu connections "
              "(target median <= %.0f us: %s)\n",
              cpp.setup_median_us, cpp.setup_mean_us, opt.setups, kTargetSetupUs,
              cpp.setup_median_us <= kTargetSetupUs ? "met" : "missed");
  std::printf("  set-up TCP connect only          median %.0f us (TCP+Noise+yamux takes %.1fx that)\n", raw_connect_us,
              raw_connect_us > 0 ? cpp.setup_median_us / raw_connect_us : 0.0);
  // At the default of 200 set-ups this takes 100; with --setups 0 the figure is skipped.
  const size_t first_setups = std::min<size_t>(opt.setups, kFirstContactSetups);
  if (first_setups > 0) {
    const double first_us = first_contact_setup_median_us(first_setups);
    std::printf("  set-up with a peer never met     median %.0f us over %zu connections (%.2fx a peer met before, "
                "whose signatures are not checked again)\n",
                first_us, first_setups, cpp.setup_median_us > 0 ? first_us / cpp.setup_median_us : 0.0);
  }
  if (js) std::printf("  set-up TCP+Noise+yamux, js       %.1f ms (first dial of a fresh node)\n", js->setup_ms);
  std::fflush(stdout);

  if (opt.js) {
    // Our dialer to a js-libp2p listener, next to our dialer to our listener (above, same
    // run) and raw TCP.
    std::string why_not;
    const uint64_t bytes = std::min(opt.bytes, opt.js_listener_bytes);
    // Speeds are compared at equal sizes. By default that is 128 MiB against the 1 GiB used above,
    // so raw TCP and our own stack run again at the smaller size; when the sizes agree, the
    // earlier figures serve.
    const double raw_small = bytes == opt.bytes ? raw : bench_raw_tcp(bytes);
    // No set-ups in this rerun, so the set-up line below takes its figures from `cpp`.
    const StackFigures cpp_small = bytes == opt.bytes ? cpp : bench_stack(bytes, 0);
    auto to_js = bench_js_listener(bytes, kJsListenerSetups, why_not);
    if (to_js) {
      std::printf("  our dialer, %.0f MiB on one stream: raw TCP %.1f MB/s, to our listener %.1f MB/s (%.2f of raw), "
                  "to the js listener %.1f MB/s (%.2f of raw; ours/js %.2fx)\n",
                  static_cast<double>(bytes) / 1048576.0, raw_small, cpp_small.mb_per_s, cpp_small.mb_per_s / raw_small,
                  to_js->mb_per_s, to_js->mb_per_s / raw_small, cpp_small.mb_per_s / to_js->mb_per_s);
      const double raw_setup = raw_setup_median_us(kJsListenerSetups);
      std::printf("  our dialer, set-up: raw TCP connect median %.0f us; TCP+Noise+yamux to our listener median %.0f us "
                  "(%.1fx raw), to the js listener median %.0f us (mean %.0f us over %zu; %.1fx raw, js/ours %.2fx)\n",
                  raw_setup, cpp.setup_median_us, cpp.setup_median_us / raw_setup, to_js->setup_median_us,
                  to_js->setup_mean_us, kJsListenerSetups, to_js->setup_median_us / raw_setup,
                  to_js->setup_median_us / cpp.setup_median_us);
    } else {
      std::printf("  our dialer to the js listener      skipped: %s\n", why_not.c_str());
    }
    std::fflush(stdout);
  }

  MemoryFigures mem = bench_idle_memory(opt.connections);
  // Divides by 1024 for KiB and by 2 for the two ends: 131072 bytes per connection are 64 KiB per
  // end.
  const double per_end_kib = mem.bytes_per_connection / 2048.0;
  std::printf("  idle connections, C++            %.1f KiB per connection (%zu open; both ends in this process: "
              "%.1f KiB per end; target <= %.0f KiB: %s)\n",
              mem.bytes_per_connection / 1024.0, mem.connections, per_end_kib, kTargetIdleKiBPerEnd,
              per_end_kib <= kTargetIdleKiBPerEnd ? "met" : "missed");
  return 0;
}
