/*
 * Upgrades relayed connections to direct ones by hole punching. Each limited connection gets a
 * handler that runs the exchange with the remote; its DialRequest becomes a swarm dial, and
 * settle() reports the outcome and may ask for another attempt. A dial waits in requested_ until
 * the swarm gives it an id, then moves to dials_ until it connects or fails. Swarm events keep the
 * direct connections and the offered addresses up to date, and handlers read those addresses
 * through shared state.
 */
#include "libp2p/protocols/dcutr/dcutr_behaviour.hpp"

#include <algorithm>

#include "libp2p/protocols/dcutr/dcutr_handler.hpp"

namespace libp2p::dcutr {

namespace {

template <class C>
bool contains(const C& c, const Multiaddr& a) {
  return std::find(c.begin(), c.end(), a) != c.end();
}

}  // namespace

// Confirmed addresses come first, then candidates from newest to oldest, without repeats. With A
// confirmed and candidates B, A the result is A, B.
std::vector<Multiaddr> Behaviour::Addresses::offered() const {
  std::vector<Multiaddr> out;
  for (const auto& a : confirmed)
    if (!contains(out, a)) out.push_back(a);
  for (const auto& a : candidates)
    if (!contains(out, a)) out.push_back(a);
  return out;
}

Behaviour::Behaviour(PeerId local_peer, Config config) : local_peer_(std::move(local_peer)), config_(config) {}

std::vector<Multiaddr> Behaviour::offered_addresses() const { return addrs_->offered(); }

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  if (!config_.enabled || !c.limited) return nullptr;
  // The side that accepted the relayed connection starts the exchange; the side that dialled
  // answers.
  bool initiator = c.endpoint.role == swarm::Role::listener;
  // Already direct: nothing to upgrade. The remote may still start an exchange, so the
  // side that dialled keeps answering.
  if (initiator && direct_.contains(c.peer)) return nullptr;
  // The initiator's first exchange is already counted, so max_attempts of 3 leaves room for two
  // retries. The responder's count is never used, as settle() retries only for the initiator.
  relayed_.insert_or_assign(c.connection_id, Relayed{c.peer, initiator, initiator ? size_t{1} : size_t{0}});
  // A strong pointer would keep the addresses alive for as long as any handler. Locking on each
  // call also gives the handler the current list and not a copy from when it was made.
  std::weak_ptr<Addresses> weak = addrs_;
  auto source = [weak] {
    auto a = weak.lock();
    return a ? a->offered() : std::vector<Multiaddr>{};
  };
  auto role = initiator ? HandlerRole::initiator : HandlerRole::responder;
  return std::make_unique<Handler>(c.context, role, config_, std::move(source));
}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr> addresses) {
  // Our own dials reach the swarm through the outbox; this is where they get their id.
  if (peer) {
    // No id exists when the dial is requested, so it is recognised by its peer and exact address
    // list. Changing the addresses on the way would break the match.
    auto it = std::find_if(requested_.begin(), requested_.end(), [&](const Requested& r) {
      return r.peer == *peer && std::equal(r.addrs.begin(), r.addrs.end(), addresses.begin(), addresses.end());
    });
    if (it != requested_.end()) {
      dials_.insert_or_assign(id, Dial{it->peer, it->relayed});
      requested_.erase(it);
    }
  }
  // Adds no addresses; the hook is used only to learn the id.
  return std::vector<Multiaddr>{};
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) {
  if (auto* d = std::any_cast<DialRequest>(&event)) {
    if (peer == local_peer_) return;
    // Has to be recorded before dial(), and copies the addresses because they are moved into the
    // options just below.
    requested_.push_back(Requested{peer, connection, d->addrs});
    swarm::DialOpts opts;
    opts.peer = peer;
    opts.addresses = std::move(d->addrs);
    opts.extend_addresses_through_behaviour = false;
    // A direct connection is wanted even though the relayed one exists.
    opts.condition = swarm::PeerCondition::always;
    // The side that runs the exchange (dialled over the relay) takes the listener's part on
    // the punched connection; the other side upgrades as the dialler.
    if (auto it = relayed_.find(connection); it != relayed_.end()) opts.upgrade_as_listener = it->second.initiator;
    dial(std::move(opts));
  } else if (auto* f = std::any_cast<ExchangeFailed>(&event)) {
    settle(connection, peer, fail(std::move(f->error).context("hole punch exchange failed")));
  }
}

// Every outcome is reported, including a failure that is about to be retried. If the relayed
// connection has closed, its entry is gone and no retry follows.
void Behaviour::settle(swarm::ConnectionId relayed, const PeerId& peer, Result<swarm::ConnectionId> result) {
  bool retry = false;
  if (!result) {
    auto it = relayed_.find(relayed);
    // A peer that does not speak the protocol will not learn it on a retry.
    if (it != relayed_.end() && it->second.initiator && it->second.attempts < config_.max_attempts &&
        !result.error().is(Errc::unsupported)) {
      ++it->second.attempts;
      retry = true;
    }
  }
  // Moves the result away, so the retry decision above has to be made first.
  emit_event(Event{peer, std::move(result)});
  if (retry) notify_handler(peer, relayed, RetryAttempt{});
}

void Behaviour::on_direct_connection(const PeerId& peer, swarm::ConnectionId id) {
  direct_[peer].insert(id);
  // Ours, or the remote's dial that got through first: either way the attempt worked.
  std::vector<swarm::ConnectionId> done;
  for (auto& [dial_id, d] : dials_) {
    if (d.peer != peer || d.settled) continue;
    // Other dials to this peer stay in the map marked as settled, so when they fail later
    // on_dial_failed() drops them silently.
    d.settled = true;
    // Several dials may stem from one relayed connection; it gets one success event, not one for
    // each dial.
    if (std::find_if(done.begin(), done.end(), [&](auto r) { return r == d.relayed; }) != done.end()) continue;
    done.push_back(d.relayed);
    settle(d.relayed, peer, id);
  }
  if (auto it = dials_.find(id); it != dials_.end()) dials_.erase(it);
}

void Behaviour::on_dial_failed(swarm::ConnectionId id, const std::optional<PeerId>& peer, const Error& error) {
  auto it = dials_.find(id);
  if (it == dials_.end()) {
    // A dial that could not even start never reached handle_pending_outbound_connection.
    auto r = std::find_if(requested_.begin(), requested_.end(), [&](const Requested& q) { return peer && q.peer == *peer; });
    if (r == requested_.end()) return;
    it = dials_.emplace(id, Dial{r->peer, r->relayed}).first;
    requested_.erase(r);
  }
  // Copied because the erase below destroys the entry.
  Dial d = it->second;
  dials_.erase(it);
  if (d.settled) return;
  // A direct connection to the peer already exists, so the goal is met and the failed dial counts
  // as a success.
  if (auto c = direct_.find(d.peer); c != direct_.end() && !c->second.empty()) {
    settle(d.relayed, d.peer, *c->second.rbegin());
    return;
  }
  settle(d.relayed, d.peer, fail(Error(error).context("hole punch dial failed")));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, swarm::ConnectionEstablished>) {
          if (!e.limited) on_direct_connection(e.peer, e.connection_id);
        } else if constexpr (std::is_same_v<T, swarm::ConnectionClosed>) {
          relayed_.erase(e.connection_id);
          if (auto it = direct_.find(e.peer); it != direct_.end()) {
            it->second.erase(e.connection_id);
            // Empty sets must go, because handle_established_connection() takes the mere presence
            // of the peer as proof of a direct connection.
            if (it->second.empty()) direct_.erase(it);
          }
        } else if constexpr (std::is_same_v<T, swarm::OutgoingConnectionError>) {
          on_dial_failed(e.connection_id, e.peer, e.error);
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrConfirmed>) {
          // Relayed addresses are left out, since dialling one would lead back through a relay and
          // not to a direct connection.
          if (!e.address.is_circuit() && !contains(addrs_->confirmed, e.address)) addrs_->confirmed.push_back(e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrExpired>) {
          std::erase(addrs_->confirmed, e.address);
        } else if constexpr (std::is_same_v<T, swarm::NewExternalAddrCandidate>) {
          if (e.address.is_circuit()) return;
          auto& c = addrs_->candidates;
          // Removing it first moves a repeated candidate to the front: A, B becomes B, A when B is
          // seen again. The oldest drop off the end beyond the limit.
          std::erase(c, e.address);
          c.push_front(e.address);
          while (c.size() > config_.max_candidate_addrs) c.pop_back();
        }
      },
      event);
}

}  // namespace libp2p::dcutr
