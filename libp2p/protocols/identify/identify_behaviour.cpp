/*
 * Keeps the local information that connection handlers announce and turns swarm events into
 * changes of it. Address events edit the shared LocalInfo in place and, when so configured, send a
 * PushRequest to the handler of each tracked connection. Handler events come the other way:
 * received listen addresses go into the cache, which serves later dials by peer id, and the event
 * is then passed on to the owner.
 */
#include "libp2p/protocols/identify/identify_behaviour.hpp"

#include <algorithm>

#include "libp2p/core/overloaded.hpp"
#include "libp2p/protocols/identify/identify_handler.hpp"
#include "libp2p/protocols/identify/push_budget.hpp"

namespace libp2p::identify {

namespace {

bool add_unique(std::vector<Multiaddr>& v, const Multiaddr& a) {
  if (std::ranges::find(v, a) != v.end()) return false;
  v.push_back(a);
  return true;
}
bool remove(std::vector<Multiaddr>& v, const Multiaddr& a) { return std::erase(v, a) > 0; }

}  // namespace

Behaviour::Behaviour(PublicKey local_key, Config config)
    : local_(std::make_shared<LocalInfo>()), cache_(config.cache_size) {
  local_->public_key = std::move(local_key);
  local_->config = std::move(config);
  // The config has been moved into local_ by now, so the settings are read from there and not from
  // the parameter. A zero refill interval yields no rate and leaves the per-IP table unset, which
  // handlers see as a null pointer.
  if (auto rate = push_rate(local_->config.push_burst, local_->config.push_refill_interval))
    pushes_per_ip_.emplace(*rate, local_->config.push_ips);
  set_local_protocols({});
}

void Behaviour::set_local_protocols(std::vector<std::string> protocols) {
  other_protocols_ = std::move(protocols);
  auto& l = *local_;
  l.protocols = {std::string(kProtocolId), std::string(kPushProtocolId)};
  // A protocol that identify already lists, or one given twice, is announced once.
  for (auto& p : other_protocols_)
    if (std::ranges::find(l.protocols, p) == l.protocols.end()) l.protocols.push_back(p);
}

void Behaviour::push_to_all() {
  // One push goes out per connection, so a peer with two connections gets two.
  for (const auto& [conn, peer] : connections_) notify_handler(peer, conn, PushRequest{});
}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>) {
  if (!peer) return std::vector<Multiaddr>{};
  return cache_.get(*peer);
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  return std::make_unique<Handler>(c.context, local_, pushes_per_ip_ ? &*pushes_per_ip_ : nullptr);
}

void Behaviour::addresses_changed() {
  if (local_->config.push_listen_addr_updates) push_to_all();
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  auto& l = *local_;
  std::visit(Overloaded{
                 [&](const swarm::ConnectionEstablished& e) { connections_.insert_or_assign(e.connection_id, e.peer); },
                 [&](const swarm::ConnectionClosed& e) { connections_.erase(e.connection_id); },
                 [&](const swarm::NewListenAddr& e) {
                   // An address already in the list changes nothing and so causes no push.
                   if (add_unique(l.listen_addrs, e.address)) addresses_changed();
                 },
                 [&](const swarm::ExpiredListenAddr& e) {
                   if (remove(l.listen_addrs, e.address)) addresses_changed();
                 },
                 [&](const swarm::ExternalAddrConfirmed& e) {
                   if (add_unique(l.external_addrs, e.address)) addresses_changed();
                 },
                 [&](const swarm::ExternalAddrExpired& e) {
                   if (remove(l.external_addrs, e.address)) addresses_changed();
                 },
                 [](const auto&) {},
             },
             event);
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId, std::any event) {
  auto* e = std::any_cast<Event>(&event);
  if (!e) return;
  if (auto* r = std::get_if<Received>(e)) {
    // r points into *e, so it has to be used before the event is moved out below.
    cache_.put(peer, r->info.listen_addrs);
    if (r->info.observed_addr) push(swarm::to_swarm::NewExternalAddrCandidate{*r->info.observed_addr});
  }
  emit_event(std::move(*e));
}

}  // namespace libp2p::identify
