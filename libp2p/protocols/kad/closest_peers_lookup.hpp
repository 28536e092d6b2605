#pragma once
// The iterative lookup behind every Kademlia query, as a state machine without I/O: the
// caller asks `next(now)` what to do, sends the requests it is told to, and feeds answers
// and failures back. The lookup ends when the `num_results` closest peers it has heard of
// (leaving out those that failed) have all answered, when no candidate is left, or when the
// query's deadline passes.

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_key.hpp"

namespace libp2p::kad {

// The member passes its KademliaConfig's values; the defaults are the same ones.
struct LookupConfig {
  size_t parallelism = KademliaConfig{}.parallelism;
  size_t num_results = KademliaConfig{}.replication_factor;
  // A peer silent for this long no longer holds a parallelism slot; a late answer still counts.
  Clock::duration request_timeout = KademliaConfig{}.request_timeout;
};

class ClosestPeersLookup {
 public:
  enum class State { contact, waiting, finished, timed_out };
  struct Step {
    State state;
    std::optional<PeerId> peer;  // for `contact`: the peer to send the request to
  };

  ClosestPeersLookup(const KadKey& target, std::span<const PeerId> known, LookupConfig config,
                     Clock::time_point deadline);

  // What to do now. Returns `contact` once per peer to ask; call again until it says
  // `waiting` (wait for an answer or the next deadline) or an end state.
  Step next(Clock::time_point now);

  // An answer from `peer` with the peers it names as closer. Answers from peers the lookup
  // never asked are ignored.
  void on_success(const PeerId& peer, std::span<const PeerId> closer);
  void on_failure(const PeerId& peer);
  // Ends the lookup early (a get that found its record, a put that reached its quorum).
  void finish() { done_ = true; }

  bool is_done() const noexcept { return done_ || timed_out_; }
  bool timed_out() const noexcept { return timed_out_; }
  const KadKey& target() const noexcept { return target_; }
  Clock::time_point deadline() const noexcept { return deadline_; }
  // The earliest moment something changes without new input (a request or the lookup timing out).
  Clock::time_point next_wakeup() const;

  // The closest peers that answered, nearest first, at most `num_results`.
  std::vector<PeerId> results() const;
  size_t in_flight() const noexcept;
  // Peers that have answered so far.
  size_t succeeded_count() const noexcept;

 private:
  enum class PeerState { not_contacted, waiting, unresponsive, failed, succeeded };
  struct Candidate {
    PeerId peer;
    PeerState state = PeerState::not_contacted;
    Clock::time_point request_deadline{};
  };

  void add_candidate(const PeerId& peer);
  Candidate* find(const PeerId& peer);

  KadKey target_;
  LookupConfig config_;
  Clock::time_point deadline_;
  std::map<Distance, Candidate> candidates_;  // nearest first
  bool done_ = false;
  bool timed_out_ = false;
};

}  // namespace libp2p::kad
