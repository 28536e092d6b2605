#pragma once
// A js-libp2p peer in a child process, driven over JSON lines (tests/interop/js/peer.mjs).
// A thread reads the peer's stdout; replies and events queue up until a test takes them.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.hpp"
#include "tests/interop/event_queue.hpp"

namespace interop {

using nlohmann::json;

// Safety nets only: every wait normally ends long before these.
inline constexpr std::chrono::seconds kStartTimeout{60};
inline constexpr std::chrono::seconds kReplyTimeout{120};
inline constexpr std::chrono::seconds kStopTimeout{10};

struct JsPeerOptions {
  std::optional<std::string> seed_hex;  // 32-byte Ed25519 seed as hex: a fixed identity
  std::vector<std::string> listen;      // empty: /ip4/127.0.0.1/tcp/0
  bool no_listen = false;               // dial-only peer
  bool dht = false;                     // Kademlia in server mode
  bool gossip = false;                  // gossipsub with signed messages
};

// Why the peer cannot be started on this machine, if it cannot: node or the npm
// packages are missing.
std::optional<std::string> js_peer_unavailable();

class JsPeer {
 public:
  // Starts the peer and waits for its "ready" event.
  static libp2p::Result<std::unique_ptr<JsPeer>> start(JsPeerOptions options = {});
  ~JsPeer();

  const std::string& peer_id() const noexcept { return peer_id_; }
  // Listen addresses with the trailing /p2p/<id>.
  const std::vector<std::string>& addrs() const noexcept { return addrs_; }
  // The first listen address without the /p2p/ part.
  std::string tcp_addr() const;

  // Sends a command and waits for its reply. The reply is returned as the peer sent it
  // ({"ok":true,...} or {"ok":false,"error":...}); a peer that dies or stays silent
  // yields {"ok":false,"error":...} too, so tests report all failures alike.
  json call(const std::string& cmd, json args = json::object(), std::chrono::seconds limit = kReplyTimeout);

  // Waits for the first queued or future event named `name` that `match` accepts and
  // takes it off the queue.
  std::optional<json> wait_event(const std::string& name, const std::function<bool(const json&)>& match = {},
                                 std::chrono::seconds limit = kReplyTimeout);

  // Asks the peer to stop and waits for it; kills it if it does not end in time.
  void stop();
  // Ends the peer at once (after a failed test, nothing it would say matters).
  void kill();

 private:
  explicit JsPeer(ChildProcess child);
  void read_loop();

  ChildProcess child_;
  std::thread reader_;
  EventQueue<json> inbox_;  // closed when the peer's stdout ends
  std::atomic<int> next_id_ = 1;
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

}  // namespace interop
