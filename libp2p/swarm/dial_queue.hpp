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
  // they are tried within the joiner's own deadline. Ends a hold() the joiner took.
  Joined join(std::span<const Multiaddr> more, Deadline deadline = std::nullopt);
  // Swarm strand: a joiner's first step, before its members have been asked for addresses.
  // `yes` keeps the dial from failing until join() or release() (it may still connect), so
  // the joiner knows which dial it is part of before it tells anyone; `connected` and
  // `failed` as for join(), and then nothing is held.
  Joined hold();
  // Swarm strand: the joiner that held the dial gives up (a member refused it, say).
  void release();

  // Connection strand: the next address to try; relayed ones only when `relayed_allowed`
  // and no direct one waits.
  std::optional<Next> take(bool relayed_allowed);
  // Swarm strand: direct addresses not yet taken are not tried (attempts under way go on).
  void drop_waiting_direct();
  // Connection strand: ends the dial unless an address waits or a joiner holds it; true
  // when it ended.
  bool finish_if_empty();
  // A joiner holds the dial (see hold()): it posts the next pump itself.
  bool held();
  // The dial has ended (connected or failed); its record may not be gone yet.
  bool finished();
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
  size_t holds_ = 0;
};

}  // namespace libp2p::swarm
