#pragma once
// A node script in a child process, driven over JSON lines: commands go to its stdin as
// {"id":N,"cmd":...}, replies ({"id":N,"ok":...}) and events ({"event":...}) come back on its
// stdout. A thread reads them; they queue up until a test takes them. The js peers of the
// interop tests and the js bootstrap peer are both such scripts.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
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

class ScriptedPeer {
 public:
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  virtual ~ScriptedPeer();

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

 protected:
  // `what` names the peer in messages ("js peer", "bootstrap peer").
  explicit ScriptedPeer(std::string what) : what_(std::move(what)) {}
  // Starts `argv` and waits for its "ready" event, which gives the peer id and addresses.
  libp2p::Result<void> launch(const std::vector<std::string>& argv);

 private:
  void read_loop();

  std::string what_;
  std::optional<ChildProcess> child_;
  std::thread reader_;
  EventQueue<json> inbox_;  // closed when the peer's stdout ends
  std::atomic<int> next_id_ = 1;
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

}  // namespace interop
