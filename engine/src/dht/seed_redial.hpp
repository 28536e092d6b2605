#pragma once
// Which seeds the node is connected to, which it is dialling, and when it dials each of the
// others again. A seed whose dial failed, or whose last connection closed, waits for its
// next dial by the back-off; the waits grow with the dials in a row that did not connect
// and start again from the first once the seed is connected. The node's loop does the
// dialling; this book only says when.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/src/dht/redial_backoff.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

class SeedRedial {
 public:
  using Clock = std::chrono::steady_clock;
  using Draw = std::function<double()>;  // a random number in [0, 1)

  // Every seed starts as being dialled (the node dials them all at start).
  SeedRedial(const std::vector<libp2p::PeerId>& seeds, RedialBackoff backoff, Draw draw);

  bool is_seed(const libp2p::PeerId& peer) const { return seeds_.contains(peer); }

  struct Retry {
    std::chrono::milliseconds wait;
    unsigned retry = 0;          // the coming dial's place in the row, from 1
    bool first_failure = false;  // the first failed dial since start or since a connection
  };

  void connected(const libp2p::PeerId& seed);
  // The seed's last connection closed: dialled again after the first wait.
  std::optional<Retry> disconnected(const libp2p::PeerId& seed, Clock::time_point now);
  // A dial of the seed failed (or could not start) while the seed was not connected. A seed
  // already waiting keeps its time: several dials of one seed fail as one.
  std::optional<Retry> dial_failed(const libp2p::PeerId& seed, Clock::time_point now);

  // The seeds whose wait is over, in peer order; they count as being dialled from now on.
  std::vector<libp2p::PeerId> take_due(Clock::time_point now);
  std::optional<Clock::time_point> next_due() const;
  // The place in the row of the seed's current or coming dial (0: the dial at start or one
  // that connected).
  unsigned retries(const libp2p::PeerId& seed) const;

 private:
  enum class State { dialling, connected, waiting };
  struct Entry {
    State state = State::dialling;
    unsigned retries = 0;
    bool failed = false;  // a dial failed since start or since the last connection
    Clock::time_point due{};
  };
  Retry wait(Entry& e, Clock::time_point now);

  RedialBackoff backoff_;
  Draw draw_;
  std::map<libp2p::PeerId, Entry> seeds_;
};

}  // namespace vorsel
