/*
 * Decides which peers get which pubsub messages, with no I/O of its own: RPCs leave through
 * per-connection queues, while events and dial requests collect until the owner takes them.
 * Connections fill the peer table, subscriptions fill the topic index, and mesh and fanout sets
 * are drawn from that index. An incoming RPC passes the graylist check, then its subscriptions,
 * messages and control parts are handled in turn. The heartbeat must be called regularly, since it
 * repairs meshes, sends gossip, expires backoffs and pending verdicts, and resets per-peer
 * counters.
 */
#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"

#include <algorithm>

#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

namespace libp2p::gossipsub {

namespace {

// The id bytes on the wire serve as the MessageId unchanged, so ids from IHAVE and IWANT can be
// looked up directly in the seen cache and the message cache.
std::string id_text(const std::string& bytes) { return bytes; }

std::vector<PeerId> to_vector(const std::set<PeerId>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Matching is exact. Whatever matches neither version becomes NotSupported, which later keeps the
// peer out of meshes and gossip.
PeerKind peer_kind_of(std::string_view protocol) {
  if (protocol == kProtocolV11) return PeerKind::GossipsubV11;
  if (protocol == kProtocolV10) return PeerKind::GossipsubV10;
  return PeerKind::NotSupported;
}

// The later initialisers read config_, not the moved-from parameter, so config_ must be declared
// before them in the class. A send_queue_bytes_total of zero leaves send_budget_ null, which turns
// the shared limit off.
GossipsubRouter::GossipsubRouter(GossipsubConfig config, MessageAuthor author, ClockFn clock, uint64_t seed)
    : config_(std::move(config)),
      send_budget_(config_.send_queue_bytes_total ? std::make_shared<SendBudget>(config_.send_queue_bytes_total)
                                                  : nullptr),
      author_(std::move(author)),
      clock_(std::move(clock)),
      rng_(seed),
      seen_(config_.seen_ttl),
      mcache_(config_.history_length, config_.history_gossip),
      penalties_(config_.graylist_threshold, config_.penalty_decay, config_.max_penalized_peers) {
  // With a threshold of zero penalties_per_ip_ stays empty, and add_connection, penalize and
  // graylisted then skip per-address accounting.
  if (config_.graylist_threshold > 0) {
    // Linear where the peers' penalties shrink by a factor: the rate at which a penalty just
    // at the threshold decays.
    const double heartbeat_s = std::max(std::chrono::duration<double>(config_.heartbeat_interval).count(), 1e-3);
    // For example, a threshold of 10, a decay factor of 0.9 and a one-second heartbeat give 10 *
    // 0.1 / 1 = 1 unit per second. The lower clamp keeps the rate above zero when the factor is 1
    // or more.
    const double decayed = std::clamp(1 - config_.penalty_decay, 1e-6, 1.0);
    const RateLimit per_ip{.per_second = config_.graylist_threshold * decayed / heartbeat_s,
                           .burst = config_.graylist_threshold};
    penalties_per_ip_.emplace(per_ip, config_.penalty_ips);
  }
  // Sequence numbers start at the wall clock in nanoseconds so a restarted node does not
  // reuse ids that peers still remember.
  next_seqno_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// ---------------------------------------------------------------- connections

void GossipsubRouter::add_connection(const PeerId& peer, ConnectionKey conn, bool outbound,
                                     std::shared_ptr<RpcQueue> queue, const Multiaddr& remote) {
  // A peer has one entry however many connections it has. The connection is stored before anything
  // is sent, because send needs a queue to push to. Only the first connection announces our
  // topics; later ones would repeat what the peer has been told.
  auto [it, fresh] = peers_.try_emplace(peer);
  auto ip = penalties_per_ip_ ? penalties_per_ip_->open(remote, clock_()) : IpBudgets::Lease{};
  it->second.connections.push_back({conn, outbound, std::move(queue), std::move(ip)});
  if (!fresh) return;
  if (!mesh_.empty()) {
    std::vector<TopicId> topics;
    for (const auto& [t, _] : mesh_) topics.push_back(t);
    send(peer, subscriptions_rpc(topics, true), false);
  }
}

// Closes and forgets one connection, and forgets the peer with its last one. An unknown key
// removes nothing. While other connections remain, the front one of those left carries further
// sends.
void GossipsubRouter::remove_connection(const PeerId& peer, ConnectionKey conn) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& conns = it->second.connections;
  for (auto c = conns.begin(); c != conns.end(); ++c) {
    if (c->key == conn) {
      if (c->queue) c->queue->close();
      c->ip.release(clock_());
      conns.erase(c);
      break;
    }
  }
  if (conns.empty()) remove_peer(peer);
}

// The peer's own topic set says which topic_peers_ entries to clean, so the two must be kept in
// step. Meshes must be cleaned too, because the heartbeat looks members up with peers_.at, which
// throws on a missing peer. Backoffs are left in place, so reconnecting does not shorten them.
void GossipsubRouter::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& topic : it->second.topics) {
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end()) {
      tp->second.erase(peer);
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
  }
  for (auto& [_, m] : mesh_) m.erase(peer);
  for (auto& [_, f] : fanout_) f.erase(peer);
  for (auto& c : it->second.connections) {
    if (c.queue) c.queue->close();
    c.ip.release(clock_());
  }
  peers_.erase(it);
}

void GossipsubRouter::set_peer_kind(const PeerId& peer, PeerKind kind) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // A peer that negotiated on one stream keeps that kind; a later refusal on another
  // connection does not undo it.
  if (kind == PeerKind::NotSupported) {
    // NotSupported is accepted only from Unknown, so the event is raised at most once for each
    // entry in peers_. In the other direction, a supported kind does replace NotSupported.
    if (it->second.kind != PeerKind::Unknown) return;
    it->second.kind = kind;
    events_.push_back(NotSupportedEvent{peer});
    return;
  }
  it->second.kind = kind;
}

// ---------------------------------------------------------------- sending

bool GossipsubRouter::send_encoded(const PeerId& peer, const SharedRpc& encoded, bool payload) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.connections.empty()) return false;
  // The limit applies to the encoded size, and an oversized RPC is refused rather than split.
  if (encoded->size() > config_.max_transmit_size) return false;
  // Traffic for a peer uses its first connection only, so a peer with several connections gets
  // each RPC once.
  auto& q = it->second.connections.front().queue;
  if (!q) return false;
  // Room is made before the push and on a best-effort basis; the push is tried even when nothing
  // more could be evicted.
  make_shared_room(encoded->size());
  return payload ? q->try_push(encoded) : q->push_control(encoded);
}

// Evicts payload from whichever queue holds the most until the new bytes fit the budget shared by
// the queues, so a slow peer with a long backlog pays before the others. With payload queues of 60
// and 30 bytes, the first loses its oldest message, then the sizes are compared again.
void GossipsubRouter::make_shared_room(size_t bytes) {
  if (!send_budget_) return;
  while (!send_budget_->has_room(bytes)) {
    RpcQueue* heaviest = nullptr;
    size_t most = 0;
    for (auto& [_, st] : peers_)
      for (auto& c : st.connections)
        if (c.queue)
          if (size_t b = c.queue->payload_bytes(); b > most) {
            most = b;
            heaviest = c.queue.get();
          }
    // Without this exit the loop would spin when no queue holds payload, or when the heaviest has
    // nothing it can drop.
    if (!heaviest || !heaviest->drop_oldest_payload()) return;
  }
}

// Encodes afresh on each call, which suits RPCs built for one peer. Messages going to many peers
// are encoded once and passed to send_encoded instead.
bool GossipsubRouter::send(const PeerId& peer, const pb::RPC& rpc, bool payload) {
  return send_encoded(peer, std::make_shared<const Bytes>(encode_rpc(rpc)), payload);
}

pb::RPC GossipsubRouter::subscriptions_rpc(const std::vector<TopicId>& topics, bool subscribe) const {
  pb::RPC rpc;
  for (const auto& t : topics) {
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(subscribe);
    s->set_topic_id(t);
  }
  return rpc;
}

void GossipsubRouter::send_control(const PeerId& peer, PendingControl control) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // A peer whose kind is still Unknown also gets the backoff field; only a known v1.0 peer has it
  // left out.
  bool v11 = it->second.kind != PeerKind::GossipsubV10;
  pb::RPC rpc;
  auto* c = rpc.mutable_control();
  for (auto& t : control.graft) c->add_graft()->set_topic_id(t);
  for (auto& [t, backoff] : control.prune) {
    auto* p = c->add_prune();
    p->set_topic_id(t);
    if (v11) p->set_backoff(static_cast<uint64_t>(backoff.count()));
  }
  for (auto& ih : control.ihave) *c->add_ihave() = std::move(ih);
  // handle_rpc calls this after each RPC it processes, usually with nothing to say, so an empty
  // control message must stop here.
  if (c->graft_size() + c->prune_size() + c->ihave_size() == 0) return;
  send(peer, rpc, false);
}

// ---------------------------------------------------------------- subscriptions

bool GossipsubRouter::subscribe(const TopicId& topic) {
  // A key in mesh_ is what being subscribed means, even when its peer set is empty. The other
  // methods test for the key, not for members.
  if (mesh_.contains(topic)) return false;
  // The announcement is queued ahead of the GRAFTs below, so that a peer hears of our subscription
  // before it is asked into the mesh.
  for (const auto& [peer, _] : peers_) send(peer, subscriptions_rpc({topic}, true), false);

  TimePoint now = clock_();
  std::set<PeerId> mesh;
  // Peers we already publish to are the natural first members.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    std::vector<PeerId> from_fanout;
    for (const auto& p : f->second)
      if (eligible_for_mesh(topic, p, now)) from_fanout.push_back(p);
    for (auto& p : pick(std::move(from_fanout), config_.mesh_n)) mesh.insert(p);
    // A topic has either a mesh or a fanout set, not both: publish creates a fanout only where no
    // mesh exists, and the fanout ends here.
    fanout_.erase(f);
    fanout_last_publish_.erase(topic);
  }
  // Tops up from the other subscribers. With mesh_n at 6 and two peers taken from the fanout, up
  // to four more are picked.
  if (mesh.size() < config_.mesh_n) {
    std::vector<PeerId> more;
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end())
      for (const auto& p : tp->second)
        if (!mesh.contains(p) && eligible_for_mesh(topic, p, now)) more.push_back(p);
    for (auto& p : pick(std::move(more), config_.mesh_n - mesh.size())) mesh.insert(p);
  }
  mesh_[topic] = mesh;
  for (const auto& p : mesh) send_control(p, PendingControl{{topic}, {}, {}});
  return true;
}

// The mesh entry is removed before anything is sent, so the topic already counts as unsubscribed
// while the peers are told. Returns false if there was no subscription.
bool GossipsubRouter::unsubscribe(const TopicId& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return false;
  std::set<PeerId> members = std::move(m->second);
  mesh_.erase(m);
  for (const auto& [peer, _] : peers_) send(peer, subscriptions_rpc({topic}, false), false);
  // The cast drops fractions of a second: a backoff of 1500 ms is announced as 1 s, while the
  // local record below keeps the full 1500 ms.
  auto backoff = std::chrono::duration_cast<std::chrono::seconds>(config_.unsubscribe_backoff);
  for (const auto& p : members) {
    add_backoff(topic, p, config_.unsubscribe_backoff);
    send_control(p, PendingControl{{}, {{topic, backoff}}, {}});
  }
  return true;
}

// Keeps the peer's topic set and topic_peers_ in step, and raises an event only on a real change.
// A repeated subscribe, or an unsubscribe for a topic not on record, does nothing.
void GossipsubRouter::handle_subscription(const PeerId& from, PeerState& state, const pb::RPC::SubOpts& sub) {
  if (!sub.has_topic_id()) return;
  const TopicId& topic = sub.topic_id();
  if (sub.subscribe()) {
    if (state.topics.contains(topic)) return;
    // Topics beyond the limit are not recorded, so a later unsubscribe for one of them ends at the
    // failed erase below.
    if (state.topics.size() >= config_.max_subscriptions_per_peer) return;
    state.topics.insert(topic);
    topic_peers_[topic].insert(from);
    events_.push_back(SubscribedEvent{from, topic});
    // Fill a thin mesh at once rather than waiting for the next heartbeat.
    auto m = mesh_.find(topic);
    if (m != mesh_.end() && m->second.size() < config_.mesh_n_low && !m->second.contains(from) &&
        eligible_for_mesh(topic, from, clock_())) {
      m->second.insert(from);
      send_control(from, PendingControl{{topic}, {}, {}});
    }
  } else {
    if (!state.topics.erase(topic)) return;
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
      tp->second.erase(from);
      // Empty sets are erased so that topics named by peers do not pile up after the last
      // subscriber leaves.
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
    // Leaving the topic ends mesh membership without a PRUNE or a new backoff, so a peer that soon
    // subscribes again can be grafted at once unless an earlier backoff still holds.
    if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
    if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
    events_.push_back(UnsubscribedEvent{from, topic});
  }
}

// ---------------------------------------------------------------- publishing

std::expected<MessageId, PublishError> GossipsubRouter::publish(const TopicId& topic, Bytes data) {
  // The transform runs first, so the signature, the size check and the cached copy all cover the
  // transformed bytes.
  if (config_.transform) {
    auto t = config_.transform(topic, std::move(data));
    if (!t) return std::unexpected(PublishError::transform(t.error().message()));
    data = std::move(*t);
  }
  // The number is used up even if a later step fails, so a retry gets a new id.
  uint64_t seqno = next_seqno_++;
  auto signed_msg = build_signed_message(author_, topic, data, seqno);
  if (!signed_msg) return std::unexpected(PublishError::signing(signed_msg.error().message()));

  // Encoded once; every recipient's queue shares these bytes.
  auto encoded = std::make_shared<const Bytes>(encode_publish(*signed_msg));
  if (encoded->size() > config_.max_transmit_size) return std::unexpected(PublishError::too_large());

  TimePoint now = clock_();
  MessageId id = message_id(author_.peer_id, seqno);
  if (seen_.contains(id, now)) return std::unexpected(PublishError::duplicate());

  std::set<PeerId> recipients;
  auto tp = topic_peers_.find(topic);
  // Flood publishing goes to every known subscriber and does not touch the fanout. Otherwise the
  // mesh is used if we are subscribed, or else the fanout set, which is chosen once and reused by
  // later publishes.
  if (config_.flood_publish) {
    if (tp != topic_peers_.end()) recipients = tp->second;
  } else {
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      recipients = m->second;
    } else {
      auto& f = fanout_[topic];
      // Only an empty fanout is filled here; the heartbeat tops up a thin one.
      if (f.empty() && tp != topic_peers_.end()) {
        std::vector<PeerId> candidates;
        for (const auto& p : tp->second)
          if (!outside_mesh(p)) candidates.push_back(p);
        for (auto& p : pick(std::move(candidates), config_.mesh_n)) f.insert(p);
      }
      recipients = f;
      // Each publish restarts the fanout's lifetime, which the heartbeat measures against
      // fanout_ttl.
      fanout_last_publish_[topic] = now;
    }
    if (tp != topic_peers_.end())
      for (const auto& p : explicit_peers_)
        if (tp->second.contains(p)) recipients.insert(p);
  }
  // Returns before the id is remembered or the message cached, so a publish that found nobody is
  // not gossiped later.
  if (recipients.empty()) return std::unexpected(PublishError::no_peers());

  // Marking our own id as seen makes handle_message drop copies that neighbours send back.
  seen_.insert(id, now);
  mcache_.put(id, std::move(*signed_msg));

  size_t refused = 0;
  for (const auto& p : recipients) {
    if (!send_encoded(p, encoded, true)) {
      ++refused;
      if (auto it = peers_.find(p); it != peers_.end()) ++it->second.dropped_publish;
    }
  }
  // A partial refusal still counts as published and shows up only in dropped_publish. Even when
  // every queue refuses, the message is already in the cache that gossip and IWANT replies draw
  // on.
  if (refused == recipients.size()) return std::unexpected(PublishError::all_queues_full(refused));
  return id;
}

// ---------------------------------------------------------------- receiving

void GossipsubRouter::handle_rpc(const PeerId& from, const pb::RPC& rpc) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  // Checked once on entry, so penalties earned by messages in this RPC take effect from the next
  // one.
  if (graylisted(from)) {
    ++ignored_rpcs_;
    return;
  }
  for (const auto& sub : rpc.subscriptions()) {
    // The peer is looked up again on each pass, so the state reference handed on belongs to an
    // entry that still exists.
    it = peers_.find(from);
    if (it == peers_.end()) return;
    handle_subscription(from, it->second, sub);
  }

  size_t n = 0;
  for (const auto& m : rpc.publish()) {
    // Zero means no limit, and the && then skips the counting. With a limit of 2, the third
    // message ends the loop, but the control part is still handled.
    if (config_.max_messages_per_rpc && ++n > config_.max_messages_per_rpc) break;
    handle_message(from, m);
  }

  if (!rpc.has_control()) return;
  const auto& control = rpc.control();
  // One IWANT gathers the wanted ids from every IHAVE in the RPC, so a single request goes back.
  pb::ControlIWant iwant;
  for (const auto& ih : control.ihave()) {
    it = peers_.find(from);
    if (it == peers_.end()) return;
    handle_ihave(from, it->second, ih, iwant);
  }
  if (iwant.message_ids_size() > 0) {
    pb::RPC out;
    *out.mutable_control()->add_iwant() = std::move(iwant);
    send(from, out, false);
  }
  for (const auto& iw : control.iwant()) handle_iwant(from, iw);
  // Refused GRAFTs add their PRUNEs to one shared reply. GRAFTs are handled before PRUNEs, so a
  // peer that sends both for a topic ends up outside the mesh.
  PendingControl reply;
  for (const auto& g : control.graft()) handle_graft(from, g, reply);
  for (const auto& p : control.prune()) handle_prune(from, p);
  send_control(from, std::move(reply));
}

void GossipsubRouter::handle_message(const PeerId& from, const pb::Message& m) {
  TimePoint now = clock_();
  // Everything that can turn a message away without its signature comes first, so that a
  // flood costs us no signature check for what we would drop anyway.
  if (!mesh_.contains(m.topic())) return;  // not ours: neither delivered nor relayed
  // The id is computable before validation; a message we already handled costs no
  // signature check. An invalid one is not remembered, so a forgery cannot shadow the
  // genuine message that shares its id.
  if (m.has_from() && m.has_seqno() && m.seqno().size() == 8) {
    if (auto src = PeerId::from_bytes(as_bytes(m.from()))) {
      uint64_t seq = 0;
      // The sequence number is read big-endian: bytes ending in 01 02 after six zeros give 1 * 256
      // + 2 = 258.
      for (unsigned char c : m.seqno()) seq = (seq << 8) | c;
      if (seen_.contains(message_id(*src, seq), now)) return;
    }
  }
  // The application takes no more: the message is dropped unseen, so that it may still
  // arrive again (from another neighbour, or through gossip) once there is room.
  const size_t bytes = config_.validate_messages ? m.ByteSizeLong() : 0;
  if (config_.validate_messages && !room_for_validation(bytes)) {
    ++throttled_messages_;
    return;
  }
  auto valid = validate_message(m);
  if (!valid) {
    ++invalid_messages_;
    // The penalty falls on the neighbour that delivered the message, not on the author it names,
    // since validation failed and that name is unproven.
    penalize(from);
    return;
  }
  MessageId id = message_id(*valid);
  // This insert is the deciding duplicate test; the earlier lookup only saves work. From here on
  // the id stays remembered whatever the application's verdict.
  if (!seen_.insert(id, now)) return;
  // The message has arrived, so its id no longer needs to hold back further requests.
  iwant_pending_.erase(id);
  PeerId author = *valid->source;
  // Our own message can come back once the seen cache has forgotten it. It then skips the
  // application's verdict and raises no event.
  if (config_.validate_messages && author != author_.peer_id) {
    // Held back until the application's verdict; neither forwarded nor offered in gossip.
    // An id can come back while its first copy still waits (once the seen cache forgot it):
    // the newer copy takes the place, and the bytes, of the older.
    PendingValidation pending{m, from, author, now + config_.validation_timeout, bytes};
    // try_emplace leaves its argument unmoved when the key already exists, which is why pending
    // can still be assigned below.
    if (auto [held, fresh] = pending_validation_.try_emplace(id, std::move(pending)); !fresh) {
      pending_validation_bytes_ -= held->second.bytes;
      held->second = std::move(pending);
    }
    pending_validation_bytes_ += bytes;
    events_.push_back(MessageEvent{from, id, std::move(*valid)});
    return;
  }
  mcache_.put(id, m);
  forward(id, m, from, author);
  if (author != author_.peer_id) events_.push_back(MessageEvent{from, id, std::move(*valid)});
}

// Both limits must hold. With a byte limit of 1000 and 900 held, a message of 100 bytes fits and
// one of 101 does not.
bool GossipsubRouter::room_for_validation(size_t bytes) const {
  return pending_validation_.size() < config_.max_pending_validations &&
         pending_validation_bytes_ + bytes <= config_.max_pending_validation_bytes;
}

// Settles a held message exactly once: the entry and its bytes are released first, whatever the
// verdict. Returns false for an id that is unknown, already settled or expired by the heartbeat.
bool GossipsubRouter::report_validation(const MessageId& id, MessageAcceptance acceptance) {
  auto it = pending_validation_.find(id);
  if (it == pending_validation_.end()) return false;
  PendingValidation p = std::move(it->second);
  pending_validation_.erase(it);
  pending_validation_bytes_ -= p.bytes;
  switch (acceptance) {
    case MessageAcceptance::Accept:
      // Forwarding comes first because the next line moves the message into the cache. Caching
      // only on acceptance keeps unapproved messages out of gossip.
      forward(id, p.message, p.propagation_source, p.author);
      mcache_.put(id, std::move(p.message));
      break;
    case MessageAcceptance::Reject:
      ++rejected_messages_;
      // The blame goes to the neighbour recorded on arrival. Ignore drops the message in the same
      // way but without a penalty.
      penalize(p.propagation_source);
      break;
    case MessageAcceptance::Ignore: break;
  }
  return true;
}

void GossipsubRouter::forward(const MessageId& id, const pb::Message& m, const PeerId& propagation_source,
                              const PeerId& author) {
  (void)id;
  std::set<PeerId> targets;
  const TopicId& topic = m.topic();
  if (auto ms = mesh_.find(topic); ms != mesh_.end()) targets = ms->second;
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end() && config_.explicit_peers_outside_mesh)
    for (const auto& p : explicit_peers_)
      if (tp->second.contains(p)) targets.insert(p);
  // Neither the peer we got the message from nor its author needs it back. If nobody else is left,
  // the encoding below is skipped.
  targets.erase(propagation_source);
  targets.erase(author);
  if (targets.empty()) return;
  auto encoded = std::make_shared<const Bytes>(encode_publish(m));
  for (const auto& p : targets) {
    if (!send_encoded(p, encoded, true))
      if (auto it = peers_.find(p); it != peers_.end()) ++it->second.dropped_forward;
  }
}

void GossipsubRouter::handle_ihave(const PeerId&, PeerState& state, const pb::ControlIHave& ihave,
                                   pb::ControlIWant& iwant) {
  // Counted before the comparison, so with a limit of 10 the tenth IHAVE is still read and the
  // eleventh is ignored until the heartbeat resets the count.
  if (++state.ihave_received > config_.max_ihave_messages) return;
  if (!ihave.has_topic_id() || !mesh_.contains(ihave.topic_id())) return;
  TimePoint now = clock_();
  for (const auto& raw : ihave.message_ids()) {
    // This budget spans all of the peer's IHAVEs since the last heartbeat, not just the current
    // one.
    if (state.ids_asked >= config_.max_ihave_length) return;
    MessageId id = id_text(raw);
    // An id already requested from one peer is not requested from another. The heartbeat clears
    // that set, so a request that went unanswered can be made again.
    if (seen_.contains(id, now) || iwant_pending_.contains(id)) continue;
    iwant_pending_.insert(id);
    iwant.add_message_ids(raw);
    ++state.ids_asked;
  }
}

void GossipsubRouter::handle_iwant(const PeerId& from, const pb::ControlIWant& iwant) {
  pb::RPC batch;
  size_t batch_size = 0;
  // Sends what has gathered and starts a new batch. An empty batch sends nothing, which covers
  // both a first message that is too big and an IWANT with no known ids.
  auto flush = [&] {
    if (batch.publish_size() == 0) return;
    send(from, batch, true);
    batch.Clear();
    batch_size = 0;
  };
  for (const auto& raw : iwant.message_ids()) {
    const pb::Message* m = mcache_.get_for_peer(id_text(raw), from, config_.gossip_retransmission);
    if (!m) continue;
    size_t sz = m->ByteSizeLong() + 8;
    // Each message counts as its size plus 8. With a limit of 1000 and messages of 492 bytes, two
    // make exactly 1000 and share an RPC, and the third starts another.
    if (batch_size + sz > config_.max_transmit_size) flush();
    *batch.add_publish() = *m;
    batch_size += sz;
  }
  flush();
}

// Accepts the peer into our mesh silently, or refuses by adding a PRUNE to the reply. A GRAFT from
// a current member changes nothing.
void GossipsubRouter::handle_graft(const PeerId& from, const pb::ControlGraft& graft, PendingControl& reply) {
  if (!graft.has_topic_id()) return;
  const TopicId& topic = graft.topic_id();
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;  // unknown topic: ignored, no PRUNE to spam back
  if (m->second.contains(from)) return;
  auto backoff = std::chrono::duration_cast<std::chrono::seconds>(config_.prune_backoff);
  TimePoint now = clock_();
  // A refusal also records the backoff on our side, so a peer that keeps grafting too early keeps
  // pushing its own wait further out.
  auto refuse = [&] {
    add_backoff(topic, from, config_.prune_backoff);
    reply.prune.emplace_back(topic, backoff);
  };
  if (outside_mesh(from)) return refuse();
  if (auto b = backoff_.find(topic); b != backoff_.end()) {
    if (auto e = b->second.find(from); e != b->second.end() && e->second > now) return refuse();
  }
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  // A full mesh still admits outbound peers, so that inbound ones cannot crowd them out. The
  // heartbeat trims any excess.
  if (m->second.size() >= config_.mesh_n_high && !it->second.outbound()) return refuse();
  m->second.insert(from);
}

void GossipsubRouter::handle_prune(const PeerId& from, const pb::ControlPrune& prune) {
  if (!prune.has_topic_id()) return;
  const TopicId& topic = prune.topic_id();
  if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
  // A hostile backoff may be huge; clamp it so the arithmetic cannot overflow.
  constexpr uint64_t kMaxBackoffSecs = 24 * 3600;
  // The configured default applies when the PRUNE names no backoff. A named 60 is used as 60 s,
  // while anything above 86400 is cut to one day.
  std::chrono::milliseconds d = config_.prune_backoff;
  if (prune.has_backoff())
    d = std::chrono::seconds(std::min<uint64_t>(prune.backoff(), kMaxBackoffSecs));
  add_backoff(topic, from, d);
  // Peer exchange is not acted on: dialling peers named by a remote is left to discovery.
}

// A backoff can be lengthened but not shortened: if one runs until t=60, a new 10 s backoff at
// t=20 leaves it at 60. A new entry starts at the clock's epoch, so the first deadline replaces
// it.
void GossipsubRouter::add_backoff(const TopicId& topic, const PeerId& peer, std::chrono::milliseconds d) {
  TimePoint until = clock_() + d;
  auto& e = backoff_[topic][peer];
  if (e < until) e = until;
}

bool GossipsubRouter::in_backoff(const TopicId& topic, const PeerId& peer) const {
  auto b = backoff_.find(topic);
  if (b == backoff_.end()) return false;
  auto e = b->second.find(peer);
  return e != b->second.end() && e->second > clock_();
}

// Decides whether we may graft the peer ourselves. We wait some heartbeats longer than the
// backoff, whereas handle_graft accepts the peer as soon as it ends. With a 1 s heartbeat and a
// slack of 1, a backoff ending at t=60 blocks our own GRAFT until t=61. A peer of Unknown kind is
// allowed.
bool GossipsubRouter::eligible_for_mesh(const TopicId& topic, const PeerId& peer, TimePoint now) const {
  if (outside_mesh(peer)) return false;
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.kind == PeerKind::NotSupported) return false;
  if (auto b = backoff_.find(topic); b != backoff_.end()) {
    auto slack = config_.heartbeat_interval * static_cast<int64_t>(config_.backoff_slack_heartbeats);
    if (auto e = b->second.find(peer); e != b->second.end() && e->second + slack > now) return false;
  }
  return true;
}

// Returns up to n candidates in random order, or all of them if there are fewer. The draw uses
// rng_, so it depends on the seed given to the constructor.
std::vector<PeerId> GossipsubRouter::pick(std::vector<PeerId> candidates, size_t n) {
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  if (candidates.size() > n) candidates.erase(candidates.begin() + static_cast<ptrdiff_t>(n), candidates.end());
  return candidates;
}

// ---------------------------------------------------------------- heartbeat

void GossipsubRouter::heartbeat() {
  ++heartbeat_ticks_;
  TimePoint now = clock_();
  // Collects GRAFT, PRUNE and IHAVE across all topics, so each peer gets one control RPC at the
  // end.
  std::map<PeerId, PendingControl> control;

  iwant_pending_.clear();
  for (auto& [_, st] : peers_) {
    st.ihave_received = 0;
    st.ids_asked = 0;
  }
  auto slack = config_.heartbeat_interval * static_cast<int64_t>(config_.backoff_slack_heartbeats);
  for (auto b = backoff_.begin(); b != backoff_.end();) {
    // Entries are kept through the slack as well, because eligible_for_mesh still consults them
    // until that same moment.
    std::erase_if(b->second, [&](const auto& e) { return e.second + slack <= now; });
    b = b->second.empty() ? backoff_.erase(b) : std::next(b);
  }

  auto prune_backoff = std::chrono::duration_cast<std::chrono::seconds>(config_.prune_backoff);
  for (auto& [topic, mesh] : mesh_) {
    auto tp = topic_peers_.find(topic);
    auto candidates = [&](bool outbound_only) {
      std::vector<PeerId> out;
      if (tp == topic_peers_.end()) return out;
      for (const auto& p : tp->second) {
        if (mesh.contains(p) || !eligible_for_mesh(topic, p, now)) continue;
        if (outbound_only && !peers_.at(p).outbound()) continue;
        out.push_back(p);
      }
      return out;
    };

    // Refilling starts below mesh_n_low but aims for mesh_n: with 4 and 6, a mesh of 3 gains up to
    // three peers. The unsigned subtraction relies on mesh_n_low not exceeding mesh_n.
    if (mesh.size() < config_.mesh_n_low) {
      for (auto& p : pick(candidates(false), config_.mesh_n - mesh.size())) {
        mesh.insert(p);
        control[p].graft.push_back(topic);
      }
    }

    if (mesh.size() > config_.mesh_n_high) {
      std::vector<PeerId> members(mesh.begin(), mesh.end());
      // The random order decides who stays, so that the set's sort order by peer id does not. The
      // iterator arithmetic below needs mesh_n to be no larger than mesh_n_high.
      std::shuffle(members.begin(), members.end(), rng_);
      // Keep mesh_n, of which at least mesh_outbound_min are outbound where possible:
      // move outbound peers from the tail into the kept head in place of inbound ones.
      auto is_out = [&](const PeerId& p) { return peers_.at(p).outbound(); };
      size_t kept_out = std::count_if(members.begin(), members.begin() + config_.mesh_n, is_out);
      // With mesh_n 3, a minimum of 1 and the order in, in, in, in, out, the scan reaches index 4
      // and swaps it with index 2. The outbound peer is now kept, and the peers at indices 3 and 4
      // are pruned.
      for (size_t tail = config_.mesh_n; tail < members.size() && kept_out < config_.mesh_outbound_min; ++tail) {
        if (!is_out(members[tail])) continue;
        for (size_t head = config_.mesh_n; head-- > 0;) {
          if (!is_out(members[head])) {
            std::swap(members[head], members[tail]);
            ++kept_out;
            break;
          }
        }
      }
      for (size_t i = config_.mesh_n; i < members.size(); ++i) {
        mesh.erase(members[i]);
        add_backoff(topic, members[i], config_.prune_backoff);
        control[members[i]].prune.emplace_back(topic, prune_backoff);
      }
    }

    // A mesh of sufficient size may still have too few outbound peers. The extra ones are added
    // without removing anyone, so the mesh can grow past mesh_n.
    if (mesh.size() >= config_.mesh_n_low) {
      size_t out = std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound(); });
      if (out < config_.mesh_outbound_min) {
        for (auto& p : pick(candidates(true), config_.mesh_outbound_min - out)) {
          mesh.insert(p);
          control[p].graft.push_back(topic);
        }
      }
    }

    // Runs after the mesh changes, so peers just grafted are excluded and peers just pruned can
    // receive gossip. Mesh members get the full messages and need no IHAVE.
    emit_gossip(topic, mesh, control);
  }

  for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
    // Expired topics go from both maps before the loop below, so no effort is spent refilling
    // them.
    if (it->second + config_.fanout_ttl <= now) {
      fanout_.erase(it->first);
      it = fanout_last_publish_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, fanout] : fanout_) {
    auto tp = topic_peers_.find(topic);
    std::erase_if(fanout, [&](const PeerId& p) { return tp == topic_peers_.end() || !tp->second.contains(p); });
    if (fanout.size() < config_.mesh_n && tp != topic_peers_.end()) {
      std::vector<PeerId> more;
      for (const auto& p : tp->second)
        if (!fanout.contains(p) && !outside_mesh(p)) more.push_back(p);
      for (auto& p : pick(std::move(more), config_.mesh_n - fanout.size())) fanout.insert(p);
    }
    emit_gossip(topic, fanout, control);
  }

  for (auto& [peer, c] : control) send_control(peer, std::move(c));

  for (auto& [peer, st] : peers_) {
    size_t queued = 0;
    for (auto& c : st.connections)
      if (c.queue) queued += c.queue->take_evicted();
    // An event covers the drops since the last heartbeat, and a peer without any raises none.
    if (st.dropped_publish || st.dropped_forward || queued) {
      events_.push_back(SlowPeerEvent{peer, st.dropped_publish, st.dropped_forward, queued});
      st.dropped_publish = st.dropped_forward = 0;
    }
  }

  // A verdict that has not come in time drops the message.
  std::erase_if(pending_validation_, [&](const auto& e) {
    // The predicate also gives back the entry's bytes; without that, room_for_validation would
    // slowly close for good. Nobody is penalised for a late verdict.
    if (e.second.deadline > now) return false;
    pending_validation_bytes_ -= e.second.bytes;
    return true;
  });

  // Zero turns the check off. With 5, missing explicit peers are put up for dialling on ticks 5,
  // 10, 15 and so on.
  if (config_.check_explicit_peers_ticks && heartbeat_ticks_ % config_.check_explicit_peers_ticks == 0)
    for (const auto& p : explicit_peers_)
      if (!peers_.contains(p)) dial_requests_.push_back(p);

  penalties_.decay();
  // The cache moves on last, after this heartbeat's gossip has been drawn from it.
  mcache_.shift();
}

void GossipsubRouter::emit_gossip(const TopicId& topic, const std::set<PeerId>& exclude,
                                  std::map<PeerId, PendingControl>& out) {
  auto ids = mcache_.gossip_ids(topic);
  if (ids.empty()) return;
  auto tp = topic_peers_.find(topic);
  if (tp == topic_peers_.end()) return;
  std::vector<PeerId> candidates;
  for (const auto& p : tp->second) {
    if (exclude.contains(p) || outside_mesh(p)) continue;
    auto it = peers_.find(p);
    if (it == peers_.end() || it->second.kind == PeerKind::NotSupported) continue;
    candidates.push_back(p);
  }
  // The larger of a fixed count and a share of the candidates: with 6 and 0.25, 40 candidates give
  // 10 peers, while 12 give 3 and so 6 are used.
  size_t n = std::max(config_.gossip_lazy,
                      static_cast<size_t>(config_.gossip_factor * static_cast<double>(candidates.size())));
  for (const auto& p : pick(std::move(candidates), n)) {
    // Each peer gets its own random selection when there are too many ids, so that together the
    // peers are likely to hear of more of them than one list could hold.
    std::vector<MessageId> chosen = ids;
    if (chosen.size() > config_.max_ihave_length) {
      std::shuffle(chosen.begin(), chosen.end(), rng_);
      chosen.resize(config_.max_ihave_length);
    }
    pb::ControlIHave ih;
    ih.set_topic_id(topic);
    for (auto& id : chosen) ih.add_message_ids(id);
    out[p].ihave.push_back(std::move(ih));
  }
}

// ---------------------------------------------------------------- explicit peers

void GossipsubRouter::add_explicit_peer(const PeerId& peer) {
  // Adding a peer twice has no further effect. When explicit peers are kept outside the mesh, the
  // peer leaves current meshes without a PRUNE, and publish and forward reach it through
  // explicit_peers_ instead.
  if (!explicit_peers_.insert(peer).second) return;
  if (config_.explicit_peers_outside_mesh)
    for (auto& [_, m] : mesh_) m.erase(peer);
  if (!peers_.contains(peer)) dial_requests_.push_back(peer);
}

void GossipsubRouter::remove_explicit_peer(const PeerId& peer) { explicit_peers_.erase(peer); }

// ---------------------------------------------------------------- outputs

std::optional<GossipsubEvent> GossipsubRouter::next_event() {
  // Events come out in the order they were raised; the caller repeats the call until it gets
  // nullopt.
  if (events_.empty()) return std::nullopt;
  GossipsubEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Charges the peer itself and, when per-address accounting is on, the addresses of its current
// connections. A peer that has since disconnected is still charged by its id.
void GossipsubRouter::penalize(const PeerId& peer) {
  penalties_.penalize(peer);
  auto it = peers_.find(peer);
  if (!penalties_per_ip_ || it == peers_.end()) return;
  const auto now = clock_();
  std::vector<TokenBucket*> charged;  // once per IP, however many connections come from it
  for (auto& c : it->second.connections) {
    auto* bucket = c.ip.bucket();
    if (!bucket || std::ranges::find(charged, bucket) != charged.end()) continue;
    charged.push_back(bucket);
    bucket->charge_bounded(1, bucket->burst(), now);
  }
}

// One overdrawn address is enough, even if the peer's own penalties are low, so changing identity
// behind the same address does not clear the record.
bool GossipsubRouter::graylisted(const PeerId& peer) const {
  if (penalties_.graylisted(peer)) return true;
  auto it = peers_.find(peer);
  if (!penalties_per_ip_ || it == peers_.end()) return false;
  const auto now = clock_();
  for (const auto& c : it->second.connections)
    if (auto* bucket = c.ip.bucket(); bucket && bucket->balance(now) < 0) return true;
  return false;
}

size_t GossipsubRouter::queued_bytes(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  size_t held = 0;
  for (const auto& c : it->second.connections)
    if (c.queue) held += c.queue->bytes();
  return held;
}

// Hands over the list and leaves it empty, so each request is delivered once.
std::vector<PeerId> GossipsubRouter::take_dial_requests() { return std::exchange(dial_requests_, {}); }

// An empty result can mean either that we are not subscribed or that the mesh has no members;
// subscriptions() tells the two apart.
std::vector<PeerId> GossipsubRouter::mesh_peers(const TopicId& topic) const {
  auto m = mesh_.find(topic);
  return m == mesh_.end() ? std::vector<PeerId>{} : to_vector(m->second);
}

std::vector<PeerId> GossipsubRouter::fanout_peers(const TopicId& topic) const {
  auto f = fanout_.find(topic);
  return f == fanout_.end() ? std::vector<PeerId>{} : to_vector(f->second);
}

std::vector<PeerId> GossipsubRouter::topic_peers(const TopicId& topic) const {
  auto t = topic_peers_.find(topic);
  return t == topic_peers_.end() ? std::vector<PeerId>{} : to_vector(t->second);
}

std::vector<TopicId> GossipsubRouter::subscriptions() const {
  std::vector<TopicId> out;
  for (const auto& [t, _] : mesh_) out.push_back(t);
  return out;
}

}  // namespace libp2p::gossipsub
