#pragma once
// The js bootstrap peer (js/bootstrap.mjs: Kademlia server, circuit relay v2 server,
// rendezvous server on "/rendezvous/1.0.0") in a child process, for tests.
//
//   auto peer = bootstrap::BootstrapPeer::start();   // fails with a reason when node or
//   if (!peer) GTEST_SKIP() or FAIL() << ...;         // js/node_modules is missing
//   Multiaddr relay = parse((*peer)->addrs().front()); // ".../tcp/N/p2p/<id>"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.hpp"
#include "tests/interop/event_queue.hpp"

namespace bootstrap {

using nlohmann::json;

// Safety nets only.
inline constexpr std::chrono::seconds kStartTimeout{60};
inline constexpr std::chrono::seconds kReplyTimeout{60};
inline constexpr std::chrono::seconds kStopTimeout{10};

struct BootstrapOptions {
  std::optional<std::string> seed_hex;       // 32-byte Ed25519 seed as hex: a fixed identity
  std::vector<std::string> listen;           // empty: /ip4/127.0.0.1/tcp/0
  std::optional<int> max_reservations;       // 0: a relay that refuses every reservation
  std::optional<int> reservation_ttl_ms;     // the relay's default otherwise (2 hours)
};

// Why the peer cannot run on this machine, if it cannot.
std::optional<std::string> bootstrap_peer_unavailable();

class BootstrapPeer {
 public:
  // Starts the peer and waits for its "ready" event.
  static libp2p::Result<std::unique_ptr<BootstrapPeer>> start(BootstrapOptions options = {});
  ~BootstrapPeer();

  const std::string& peer_id() const noexcept { return peer_id_; }
  // Listen addresses with the trailing /p2p/<id>.
  const std::vector<std::string>& addrs() const noexcept { return addrs_; }

  // A command and its reply ({"ok":true,...} or {"ok":false,"error":...}, also when the
  // peer dies or stays silent).
  json call(const std::string& cmd, json args = json::object(), std::chrono::seconds limit = kReplyTimeout);
  // Takes the first queued or future event named `name` that `match` accepts.
  std::optional<json> wait_event(const std::string& name, const std::function<bool(const json&)>& match = {},
                                 std::chrono::seconds limit = kReplyTimeout);
  void stop();

 private:
  explicit BootstrapPeer(interop::ChildProcess child);
  void read_loop();

  interop::ChildProcess child_;
  std::thread reader_;
  interop::EventQueue<json> inbox_;
  int next_id_ = 1;
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

}  // namespace bootstrap
