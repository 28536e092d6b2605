/*
 * Walks towards a target key by keeping candidate peers ordered by distance and asking the nearest
 * first. next() expires silent requests, then names one peer to contact, says to wait, or ends the
 * lookup. on_success() and on_failure() settle a candidate that was asked, and a success adds the
 * peers it named. Once done_ or timed_out_ is set, answers change nothing, while results() can
 * still be read.
 */
#include "libp2p/protocols/kad/closest_peers_lookup.hpp"

#include <algorithm>

namespace libp2p::kad {

ClosestPeersLookup::ClosestPeersLookup(const KadKey& target, std::span<const PeerId> known, LookupConfig config,
                                       Clock::time_point deadline)
    : target_(target), config_(config), deadline_(deadline) {
  for (const auto& p : known) add_candidate(p);
}

void ClosestPeersLookup::add_candidate(const PeerId& peer) {
  // The distance is the map key, so a peer named twice keeps its first entry and its state, and is
  // not asked again.
  candidates_.try_emplace(KadKey::from_peer(peer).distance(target_), Candidate{peer});
}

ClosestPeersLookup::Candidate* ClosestPeersLookup::find(const PeerId& peer) {
  auto it = candidates_.find(KadKey::from_peer(peer).distance(target_));
  return it == candidates_.end() ? nullptr : &it->second;
}

ClosestPeersLookup::Step ClosestPeersLookup::next(Clock::time_point now) {
  if (timed_out_) return {State::timed_out, std::nullopt};
  if (done_) return {State::finished, std::nullopt};
  if (now >= deadline_) {
    timed_out_ = true;
    return {State::timed_out, std::nullopt};
  }

  size_t waiting = 0;
  for (auto& [d, c] : candidates_) {
    if (c.state == PeerState::waiting) {
      // This pass must end before the next one starts: an expired request frees its slot, and the
      // full count of waiting peers decides whether another may be asked.
      if (now >= c.request_deadline)
        c.state = PeerState::unresponsive;
      else
        ++waiting;
    }
  }

  size_t succeeded = 0;
  for (auto& [d, c] : candidates_) {
    switch (c.state) {
      case PeerState::succeeded:
        // Counts from the nearest outwards. With num_results 2 and peers at distances 1
        // (succeeded), 4 (not contacted) and 9 (succeeded), the count is 1 when 4 is reached, so 4
        // is contacted before the lookup can finish.
        if (++succeeded >= config_.num_results) {
          done_ = true;
          return {State::finished, std::nullopt};
        }
        break;
      case PeerState::not_contacted:
        if (waiting >= config_.parallelism) return {State::waiting, std::nullopt};
        c.state = PeerState::waiting;
        c.request_deadline = now + config_.request_timeout;
        return {State::contact, c.peer};
      case PeerState::waiting:
      case PeerState::unresponsive:
      case PeerState::failed:
        break;
    }
  }
  if (waiting > 0) return {State::waiting, std::nullopt};
  // Nobody is left to ask or to wait for, so the lookup ends with fewer than num_results answers.
  done_ = true;
  return {State::finished, std::nullopt};
}

void ClosestPeersLookup::on_success(const PeerId& peer, std::span<const PeerId> closer) {
  if (is_done()) return;
  Candidate* c = find(peer);
  if (!c || (c->state != PeerState::waiting && c->state != PeerState::unresponsive)) return;
  c->state = PeerState::succeeded;
  // One answer adds at most num_results peers, which bounds what a hostile peer can add.
  size_t taken = 0;
  for (const auto& p : closer) {
    if (taken++ >= config_.num_results) break;
    add_candidate(p);
  }
}

void ClosestPeersLookup::on_failure(const PeerId& peer) {
  if (is_done()) return;
  Candidate* c = find(peer);
  if (c && (c->state == PeerState::waiting || c->state == PeerState::unresponsive)) c->state = PeerState::failed;
}

Clock::time_point ClosestPeersLookup::next_wakeup() const {
  Clock::time_point t = deadline_;
  for (const auto& [d, c] : candidates_)
    if (c.state == PeerState::waiting) t = std::min(t, c.request_deadline);
  return t;
}

std::vector<PeerId> ClosestPeersLookup::results() const {
  std::vector<PeerId> out;
  for (const auto& [d, c] : candidates_) {
    if (c.state != PeerState::succeeded) continue;
    out.push_back(c.peer);
    if (out.size() >= config_.num_results) break;
  }
  return out;
}

size_t ClosestPeersLookup::in_flight() const noexcept {
  return static_cast<size_t>(std::count_if(candidates_.begin(), candidates_.end(),
                                           [](const auto& kv) { return kv.second.state == PeerState::waiting; }));
}

size_t ClosestPeersLookup::succeeded_count() const noexcept {
  return static_cast<size_t>(std::count_if(candidates_.begin(), candidates_.end(),
                                           [](const auto& kv) { return kv.second.state == PeerState::succeeded; }));
}

}  // namespace libp2p::kad
