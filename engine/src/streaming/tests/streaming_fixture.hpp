/*
 * Runs the server on one io thread while the test thread blocks on real sockets, so a request
 * crosses both threads before its answer returns. ServerFixture writes chunks and manifests into
 * TempDir, starts the server on FakeNetwork and keeps the port that the clients connect to.
 * FakeNetwork's scripted answers and LogCapture's records are reached from both threads, so they
 * sit behind a mutex or in atomics. Answers must be scripted before the request that needs them;
 * call counts and log lines are read afterwards.
 */
#pragma once
// A streaming server on 127.0.0.1 over a temporary content store, a network whose peers the
// test scripts, a log capture and small blocking HTTP clients.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/http_server.hpp"
#include "libp2p/core/keys.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel::streaming::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using libp2p::Bytes;

// Deterministic xorshift bytes: equal n and seed give equal data, and with it equal chunk ids. The
// + 1 keeps seed 0 from starting at zero, a state xorshift never leaves. Seed 0 starts at x = 1,
// which the three shifts turn into 0x42021, so the first byte is 0x21.
inline Bytes pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13; x ^= x >> 17; x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline std::string chunk_id_of(const Bytes& b) { return blake3::digest_hex(b); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorsel-streaming-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    fs::create_directories(path_ / "chunks");
    fs::create_directories(path_ / "manifests");
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access back first, because a chunks directory whose permissions were taken
    // away could not be emptied. The error_code overloads keep file system errors from being
    // thrown out of the destructor.
    fs::permissions(path_ / "chunks", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline void write_file(const fs::path& p, const Bytes& data) { write_file(p, libp2p::as_string(data)); }
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Collects every log record (the server logs from its io thread).
class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    // The callback holds this object's address, so the capture must stay in place, and the
    // destructor resets logging before the members go.
    log::install([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    }, log::Level::debug);
  }
  ~LogCapture() { log::reset_for_tests(); }

  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches the whole message and only the streaming target, while contains takes a substring from
  // any target.
  bool has(log::Level level, std::string_view message) const {
    for (const auto& l : lines())
      if (l.level == level && l.message == message && l.target == log::kStreaming) return true;
    return false;
  }
  bool contains(std::string_view part) const {
    for (const auto& l : lines())
      if (l.message.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits (a safety-net bound only) until a record appears.
  bool wait_for(log::Level level, std::string_view message, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (has(level, message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// The key is n's low byte repeated 32 times, so make_peer(1) and make_peer(257) are the same peer.
inline libp2p::PeerId make_peer(int n) {
  return libp2p::PeerId::from_public_key(
      libp2p::PublicKey{libp2p::KeyType::Ed25519, Bytes(32, static_cast<std::uint8_t>(n))});
}

// The network as the test scripts it. Calls are counted; gossip fetches may be held until
// the test releases them.
class FakeNetwork final : public StreamingNetwork {
 public:
  // With capacity 0 the channel stores nothing: a release succeeds only by handing itself to a
  // fetch already waiting, so early releases are not saved up.
  explicit FakeNetwork(asio::any_io_executor ex) : gate_(std::make_shared<Gate>(ex, 0)) {}

  // Scripting (any thread).
  void set_record(std::string key, std::optional<Bytes> value) { std::lock_guard l(m_); records_[key] = std::move(value); }
  void fail_records(std::string text) { std::lock_guard l(m_); record_error_ = std::move(text); }
  void set_providers(std::string chunk, std::vector<libp2p::PeerId> peers) { std::lock_guard l(m_); providers_[chunk] = std::move(peers); }
  void set_peer_answer(const libp2p::PeerId& peer, std::string chunk, Result<Bytes> answer) {
    std::lock_guard l(m_);
    peer_answers_.insert_or_assign({peer.to_string(), chunk}, std::move(answer));
  }
  // No gossip answer set: the wait ends as a time-out.
  void set_gossip_answer(std::string chunk, Result<Bytes> answer) { std::lock_guard l(m_); gossip_.insert_or_assign(chunk, std::move(answer)); }
  // Read when a fetch starts: passing false lets later fetches through but leaves those already
  // waiting until release_one.
  void hold_gossip(bool hold) { hold_ = hold; }
  // Lets one held gossip fetch go on; false when none is waiting.
  bool release_one() { return gate_->try_send(boost::system::error_code{}); }

  int record_calls() const { return record_calls_; }
  int provider_calls() const { return provider_calls_; }
  int gossip_calls() const { return gossip_calls_; }
  int gossip_in_flight() const { return in_flight_; }
  int gossip_peak() const { return peak_; }
  std::vector<std::pair<std::string, std::string>> chunk_requests() const { std::lock_guard l(m_); return requests_; }
  int network_calls() const { return record_calls_ + provider_calls_ + gossip_calls_ + static_cast<int>(chunk_requests().size()); }

  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // StreamingNetwork
  asio::awaitable<Result<std::optional<Bytes>>> get_record(std::string key) override {
    ++record_calls_;
    std::lock_guard l(m_);
    if (record_error_) co_return fail(*record_error_);
    auto it = records_.find(key);
    if (it == records_.end()) co_return std::optional<Bytes>{};
    co_return it->second;
  }
  asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id) override {
    ++provider_calls_;
    std::lock_guard l(m_);
    // A chunk without an entry is a failure, while an entry with an empty list is a success with
    // no providers.
    auto it = providers_.find(chunk_id);
    if (it == providers_.end()) co_return fail("no providers known");
    co_return it->second;
  }
  asio::awaitable<Result<Bytes>> request_chunk(libp2p::PeerId peer, std::string chunk_id, std::uint32_t attempts) override {
    std::lock_guard l(m_);
    // Recorded before the lookup, so requests that fail are listed too. An unscripted peer asked
    // with attempts = 3 fails with "chunk request failed after 3 attempts".
    requests_.emplace_back(peer.to_string(), chunk_id);
    last_attempts_ = attempts;
    auto it = peer_answers_.find({peer.to_string(), chunk_id});
    if (it == peer_answers_.end()) co_return fail("chunk request failed after " + std::to_string(attempts) + " attempts");
    co_return it->second;
  }
  asio::awaitable<Result<Bytes>> fetch_over_gossip(std::string chunk_id, std::chrono::milliseconds wait) override {
    ++gossip_calls_;
    last_wait_ = wait;
    const int now = ++in_flight_;
    // Raises the peak without a lock. A failed exchange reloads peak, and the loop ends once peak
    // is no longer below now: with now = 3 against 2 it stores 3, but if another fetch stored 5
    // meanwhile it stops.
    for (int peak = peak_; now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    if (hold_) {
      // The local pointer keeps the channel alive during the wait, and redirect_error turns a
      // cancelled or closed receive into a code instead of an exception, so the in-flight count is
      // still lowered.
      auto gate = gate_;
      boost::system::error_code ec;
      co_await gate->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    --in_flight_;
    // Locked only after the wait: a mutex held across the co_await would block the test's
    // scripting calls. The lookup here therefore also sees an answer set while the fetch was held.
    std::lock_guard l(m_);
    auto it = gossip_.find(chunk_id);
    if (it == gossip_.end()) co_return std::unexpected(Error(libp2p::Errc::timeout, "waiter time-out"));
    co_return it->second;
  }

  std::uint32_t last_attempts() const { return last_attempts_; }
  std::chrono::milliseconds last_wait() const { return last_wait_; }

 private:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex m_;
  std::map<std::string, std::optional<Bytes>> records_;
  std::optional<std::string> record_error_;
  std::map<std::string, std::vector<libp2p::PeerId>> providers_;
  std::map<std::pair<std::string, std::string>, Result<Bytes>> peer_answers_;
  std::map<std::string, Result<Bytes>> gossip_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::atomic<int> record_calls_{0}, provider_calls_{0}, gossip_calls_{0}, in_flight_{0}, peak_{0};
  std::atomic<bool> hold_{false};
  std::atomic<std::uint32_t> last_attempts_{0};
  std::atomic<std::chrono::milliseconds> last_wait_{};
  std::shared_ptr<Gate> gate_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  // Names are compared case-sensitively, and "<absent>" tells a missing header from one sent
  // empty.
  std::string operator[](const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

// A server over a temporary store with a scripted network, run by one io thread.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  // Call it once per fixture. stop() leaves io stopped and nothing restarts it, so a later start
  // would wait on the future for ever; a second call without stop() would assign over a joinable
  // thread, which terminates the process.
  void start(StreamingConfig config) {
    network = std::make_shared<FakeNetwork>(io.get_executor());
    counters = std::make_shared<StreamingCounters>();
    auto ctx = std::make_shared<StreamingContext>();
    ctx->data_dir = dir.path();
    ctx->peer_id = "12D3KooWSelf";
    context = ctx;
    // The io thread must run before the get() below, which blocks this thread until the server
    // coroutine has finished starting. The work guard keeps run() from returning while nothing is
    // queued yet.
    thread = std::thread([this] { io.run(); });
    StreamingServerOptions options{network, config, counters, secret};
    auto started = asio::co_spawn(io, start_streaming_server(context, 0, options), asio::use_future).get();
    ASSERT_TRUE(started) << started.error().message();
    port = *started;
  }
  // io.stop() makes run() return without waiting for pending operations. The joinable check lets a
  // test stop the server early and TearDown call this again.
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Places a file in the store: its chunks and its manifest.
  Manifest share(const Bytes& data, std::string mime = "video/mp4", std::uint64_t chunk_size = kChunkSize,
                 bool store_chunks = true) {
    Manifest m;
    m.file_id = blake3::digest_hex(data);
    m.title = "clip";
    m.mime = std::move(mime);
    m.original_size = data.size();
    m.chunk_size = chunk_size;
    // chunk_size must not be zero, or the offset would never advance. Ten bytes with chunk_size 4
    // give offsets 0, 4 and 8 and chunks of 4, 4 and 2 bytes; empty data gives a manifest without
    // chunks.
    for (std::size_t off = 0; off < data.size(); off += chunk_size) {
      Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), off + chunk_size)));
      m.chunks.push_back(chunk_id_of(chunk));
      if (store_chunks) write_file(dir.path() / "chunks" / (m.chunks.back() + ".bin"), chunk);
    }
    put_manifest(m);
    return m;
  }
  void put_manifest(const Manifest& m) {
    write_file(dir.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_compact(m));
  }
  fs::path chunk_path(const std::string& id) const { return dir.path() / "chunks" / (id + ".bin"); }

  // A route as the server's addresses carry it, behind the secret.
  std::string at(const std::string& route) const { return "/s/" + secret + route; }

  // One request on its own connection. Every target but /health goes behind the secret
  // unless `bare`.
  HttpAnswer request(http::verb method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}, unsigned version = 11,
                     bool bare = false) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string path = bare || target == "/health" ? target : at(target);
    http::request<http::empty_body> req{method, path, version};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [n, v] : headers) {
      // A "host" entry replaces the default Host header, and one with an empty value removes it
      // altogether; other headers are sent even when empty.
      if (n == "host") req.erase(http::field::host);
      if (!v.empty() || n != "host") req.set(n, v);
    }
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    // A HEAD answer may announce a Content-Length with no body following, so without skip the read
    // would wait for bytes that never come.
    if (method == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    HttpAnswer out;
    out.status = parser.get().result_int();
    for (const auto& f : parser.get()) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = parser.get().body();
    return out;
  }
  HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(http::verb::get, target, std::move(headers));
  }

  // Writes raw bytes and reads until the server closes.
  std::string raw_exchange(const std::string& text) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(text));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    // Any error ends the loop, a reset as well as a normal close. The text has to make the server
    // close the connection, or read_some goes on blocking.
    for (;;) {
      const auto n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  const std::string secret = "9f5ba20053f3e4cffb35eb4710a66388";
  TempDir dir;
  LogCapture logs;
  // Declared after dir and logs, so coroutine frames still held by io are destroyed while both
  // exist; the work guard comes later still, because it refers to io.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<FakeNetwork> network;
  std::shared_ptr<StreamingCounters> counters;
  std::shared_ptr<const StreamingContext> context;
  std::uint16_t port = 0;
};

}  // namespace vorsel::streaming::testing
