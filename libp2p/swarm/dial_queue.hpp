#pragma once
// The addresses of one dial, shared by the swarm strand (which adds those of dials that
// join it) and the dial's connection strand (which takes them to try). Direct addresses go
// first; a relayed one is taken only while no direct attempt runs, so a relay carries a
// connection only when no direct one could be made.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::swarm {

class DialQueue {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  struct Next {
    size_t index;  // place in the order the addresses were given
    Multiaddr address;
    Deadline deadline;  // that of the dial that gave the address
  };

  explicit DialQueue(std::vector<Multiaddr> addresses, Deadline deadline = std::nullopt);

  enum class Joined {
    yes,        // the addresses are tried too
    connected,  // too late: the dial has made its connection, which the joiner can share
    failed,     // too late: every address of the dial failed
  };
  // Swarm strand: the addresses of a dial that joins this one, those already listed skipped;
  // they are tried within the joiner's own deadline.
  Joined join(std::span<const Multiaddr> more, Deadline deadline = std::nullopt);

  // Connection strand: the next address to try; relayed ones only when `relayed_allowed`
  // and no direct one waits.
  std::optional<Next> take(bool relayed_allowed);
  // Swarm strand: direct addresses not yet taken are not tried (attempts under way go on).
  void drop_waiting_direct();
  // Connection strand: ends the dial unless an address waits; true when it ended.
  bool finish_if_empty();
  // Connection strand: ends the dial.
  void finish(bool connected);

 private:
  struct Entry {
    Multiaddr address;
    bool taken = false;
    Deadline deadline;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool finished_ = false;
  bool connected_ = false;
};

}  // namespace libp2p::swarm
