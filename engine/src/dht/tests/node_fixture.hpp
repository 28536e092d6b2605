#pragma once
// Test helpers for the node: a captured log, an io_context on its own thread, environment
// variables set for one test, temporary folders, and real nodes on 127.0.0.1.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/event_loop.hpp"
#include "libp2p/testing/free_port.hpp"
#include "engine/src/dht/start_dht.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every log line of the process while it lives (the node installs none of its own then).
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    log::reset_for_tests();
    log::install([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(t), std::string(m)});
      cv_.notify_all();
    }, log::Level::debug);
  }
  ~LogCapture() { log::reset_for_tests(); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose message contains `part`.
  std::vector<Line> matching(std::string_view part) const {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.message.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(std::string_view exact) const {
    for (auto& l : lines())
      if (l.message == exact) return true;
    return false;
  }
  // Waits until a line containing `part` is logged.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_)
        if (l.message.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Sets (or, with nullopt, clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vorsel-node-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// An io_context run by `threads` threads until destroyed.
class IoThread {
 public:
  explicit IoThread(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `task` on the context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 120s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A started node that is stopped (its swarm dropped on its strand) when destroyed.
struct TestNode {
  IoThread& io;
  std::shared_ptr<NodeStopper> stopper = std::make_shared<NodeStopper>();
  std::optional<DhtHandle> handle;

  explicit TestNode(IoThread& io_) : io(io_) {}
  TestNode(const TestNode&) = delete;
  ~TestNode() { stop(); }

  Result<void> start(DhtConfig config) { return start(std::move(config), NodeOptions{}); }
  // With `options` (its stopper and built hook are the node's own).
  Result<void> start(DhtConfig config, NodeOptions options) {
    options.stopper = stopper;
    options.built = [this](libp2p::swarm::Swarm& s, const Behaviour& b) {
      swarm_ = &s;
      gossipsub_ = b.gossipsub;
    };
    auto r = io.run(start_dht(std::move(config), std::move(options)));
    if (!r) return std::unexpected(r.error());
    handle = std::move(*r);
    return {};
  }
  // `f(swarm, gossipsub)` on the swarm's strand, while the node runs.
  template <class F>
  auto on_swarm(F f) {
    using T = std::invoke_result_t<F&, libp2p::swarm::Swarm&, libp2p::gossipsub::GossipsubBehaviour&>;
    auto task = [](libp2p::swarm::Swarm* swarm, std::weak_ptr<libp2p::gossipsub::GossipsubBehaviour> weak,
                   F f) -> asio::awaitable<T> {
      auto gossipsub = weak.lock();
      if (!gossipsub) throw std::runtime_error("the node has stopped");
      co_return f(*swarm, *gossipsub);
    };
    return io.run(asio::co_spawn(swarm_->executor(), task(swarm_, gossipsub_, std::move(f)), asio::use_awaitable));
  }
  void stop() {
    if (!handle) return;
    stopper->stop();
    stopper->wait_finished(10s);
    std::this_thread::sleep_for(100ms);  // the goodbyes go out
    handle.reset();
  }
  DhtClient& client() { return handle->client; }
  libp2p::PeerId peer_id() const { return *libp2p::PeerId::from_string(handle->peer_id); }

 private:
  libp2p::swarm::Swarm* swarm_ = nullptr;  // owned by the node's loop
  std::weak_ptr<libp2p::gossipsub::GossipsubBehaviour> gossipsub_;
};

using libp2p::test::free_port;

// A relay-only node storing in `dir` whose one seed is `seed` (0: the system picks the port).
inline DhtConfig relay_only_config(const TempDir& dir, const std::string& seed, uint16_t listen_port = 0) {
  DhtConfig c;
  c.storage_dir = dir.str();
  c.privacy_mode = PrivacyMode::RelayOnly;
  c.listen_port = listen_port;
  c.bootstrap_addrs = {seed};
  return c;
}

// Starts `a` storing in `dir_a`, then `b` storing in `dir_b` with `a` as its seed, and waits
// until each has identified the other. The first failure, or nothing.
inline std::optional<std::string> start_pair(IoThread& io, TestNode& a, const TempDir& dir_a, TestNode& b,
                                             const TempDir& dir_b) {
  DhtConfig ca;
  ca.storage_dir = dir_a.str();
  ca.listen_port = free_port();
  if (auto r = a.start(ca); !r) return "A did not start: " + r.error().full();
  DhtConfig cb;
  cb.storage_dir = dir_b.str();
  cb.listen_port = free_port();
  cb.bootstrap_addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(ca.listen_port) + "/p2p/" + a.handle->peer_id};
  if (auto r = b.start(cb); !r) return "B did not start: " + r.error().full();
  if (!io.run(b.client().wait_for_identify(a.peer_id(), 30))) return "B never identified A";
  if (!io.run(a.client().wait_for_identify(b.peer_id(), 30))) return "A never identified B";
  return std::nullopt;
}

// Cuts `data` into chunks of `chunk_size` bytes and stores each in `dir`'s chunk folder under
// its digest: the chunk ids, in order.
inline std::vector<std::string> store_chunks(const TempDir& dir, const libp2p::Bytes& data, std::size_t chunk_size) {
  std::filesystem::create_directories(dir.path() / "chunks");
  std::vector<std::string> ids;
  for (std::size_t off = 0; off < data.size(); off += chunk_size) {
    const libp2p::Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(off),
                              data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + chunk_size)));
    ids.push_back(blake3::digest_hex(chunk));
    std::ofstream(dir.path() / "chunks" / (ids.back() + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  }
  return ids;
}

}  // namespace vorsel::test
