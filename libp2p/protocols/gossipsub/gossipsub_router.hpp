#pragma once
// The gossipsub state machine for all peers: subscriptions, meshes, fanout, gossip,
// backoffs and the message caches. It does no I/O: the owner feeds it connections,
// decoded RPCs and heartbeats, and it answers with encoded RPCs on each peer's
// RpcQueue plus events and dial requests. Time comes from an injected clock so that
// every rule can be exercised without sockets.

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libp2p/protocols/gossipsub/gossipsub_config.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_event.hpp"
#include "libp2p/protocols/gossipsub/message_cache.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/protocols/gossipsub/peer_penalties.hpp"
#include "libp2p/protocols/gossipsub/publish_error.hpp"
#include "libp2p/protocols/gossipsub/rpc.pb.h"
#include "libp2p/protocols/gossipsub/rpc_queue.hpp"
#include "libp2p/protocols/gossipsub/seen_cache.hpp"

namespace libp2p::gossipsub {

enum class PeerKind { Unknown, GossipsubV11, GossipsubV10, NotSupported };

// Which kind a negotiated protocol id stands for.
PeerKind peer_kind_of(std::string_view protocol);

class GossipsubRouter {
 public:
  using ClockFn = std::function<TimePoint()>;
  using ConnectionKey = uint64_t;

  GossipsubRouter(GossipsubConfig config, MessageAuthor author, ClockFn clock = &Clock::now,
                  uint64_t seed = std::random_device{}());

  const GossipsubConfig& config() const noexcept { return config_; }
  const PeerId& local_peer_id() const noexcept { return author_.peer_id; }

  // --- inputs from the swarm ---
  // The first connection to a peer makes it known and sends it our subscriptions.
  // `remote`: where the connection comes from, for the penalties its IP shares.
  void add_connection(const PeerId& peer, ConnectionKey conn, bool outbound, std::shared_ptr<RpcQueue> queue,
                      const Multiaddr& remote = {});
  void remove_connection(const PeerId& peer, ConnectionKey conn);
  void set_peer_kind(const PeerId& peer, PeerKind kind);
  void handle_rpc(const PeerId& from, const pb::RPC& rpc);
  void heartbeat();

  // --- application requests ---
  bool subscribe(const TopicId& topic);    // false when already subscribed
  bool unsubscribe(const TopicId& topic);  // false when not subscribed
  std::expected<MessageId, PublishError> publish(const TopicId& topic, Bytes data);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);
  // With validate_messages: the application's verdict on a delivered message. False when
  // the message no longer waits (judged already, timed out, or never delivered).
  bool report_validation(const MessageId& id, MessageAcceptance acceptance);

  // --- outputs ---
  std::optional<GossipsubEvent> next_event();
  std::vector<PeerId> take_dial_requests();

  // --- introspection (tests, diagnostics) ---
  std::vector<PeerId> mesh_peers(const TopicId& topic) const;
  std::vector<PeerId> fanout_peers(const TopicId& topic) const;
  std::vector<PeerId> topic_peers(const TopicId& topic) const;
  std::vector<TopicId> subscriptions() const;
  bool in_backoff(const TopicId& topic, const PeerId& peer) const;
  size_t invalid_messages() const noexcept { return invalid_messages_; }
  size_t rejected_messages() const noexcept { return rejected_messages_; }
  // Messages dropped unchecked because the application had no room for them.
  size_t throttled_messages() const noexcept { return throttled_messages_; }
  // RPCs ignored whole because their sender was graylisted.
  size_t ignored_rpcs() const noexcept { return ignored_rpcs_; }
  // By its own penalty, or because an IP it is connected from sent more junk than it may.
  bool graylisted(const PeerId& peer) const;
  size_t pending_validations() const noexcept { return pending_validation_.size(); }
  bool is_explicit_peer(const PeerId& peer) const { return explicit_peers_.contains(peer); }
  // Bytes the send queues of the peer's connections hold (waiting or being written).
  size_t queued_bytes(const PeerId& peer) const;
  // The same over every peer; null without a bound over all peers.
  const std::shared_ptr<SendBudget>& send_budget() const noexcept { return send_budget_; }
  // Bytes of the messages that wait for the application's verdict.
  size_t pending_validation_bytes() const noexcept { return pending_validation_bytes_; }

 private:
  struct Connection {
    ConnectionKey key;
    bool outbound;
    std::shared_ptr<RpcQueue> queue;
    IpBudgets::Lease ip;  // the junk its IP may still send
  };
  struct PeerState {
    PeerKind kind = PeerKind::Unknown;
    std::vector<Connection> connections;
    std::set<TopicId> topics;
    size_t ihave_received = 0;  // IHAVE messages this heartbeat
    size_t ids_asked = 0;       // message ids requested by IWANT this heartbeat
    size_t dropped_publish = 0;
    size_t dropped_forward = 0;
    bool outbound() const { return !connections.empty() && connections.front().outbound; }
  };
  // A delivered message that waits for the application's verdict before it is forwarded.
  struct PendingValidation {
    pb::Message message;
    PeerId propagation_source;
    PeerId author;
    TimePoint deadline;
    size_t bytes;
  };
  // Control messages collected during a heartbeat, sent as one RPC per peer.
  struct PendingControl {
    std::vector<TopicId> graft;
    std::vector<std::pair<TopicId, std::chrono::seconds>> prune;
    std::vector<pb::ControlIHave> ihave;
  };

  bool send(const PeerId& peer, const pb::RPC& rpc, bool payload);
  bool send_encoded(const PeerId& peer, const SharedRpc& encoded, bool payload);
  // Drops the oldest waiting payload of the peers holding most until `bytes` fit the bound
  // over all peers (or none is left to drop).
  void make_shared_room(size_t bytes);
  void send_control(const PeerId& peer, PendingControl control);
  pb::RPC subscriptions_rpc(const std::vector<TopicId>& topics, bool subscribe) const;

  void handle_subscription(const PeerId& from, PeerState& state, const pb::RPC::SubOpts& sub);
  void handle_message(const PeerId& from, const pb::Message& m);
  // A message of `bytes` may wait for the application's verdict.
  bool room_for_validation(size_t bytes) const;
  void handle_ihave(const PeerId& from, PeerState& state, const pb::ControlIHave& ihave, pb::ControlIWant& iwant);
  void handle_iwant(const PeerId& from, const pb::ControlIWant& iwant);
  void handle_graft(const PeerId& from, const pb::ControlGraft& graft, PendingControl& reply);
  void handle_prune(const PeerId& from, const pb::ControlPrune& prune);

  void forward(const MessageId& id, const pb::Message& m, const PeerId& propagation_source,
               const PeerId& author);
  void emit_gossip(const TopicId& topic, const std::set<PeerId>& exclude,
                   std::map<PeerId, PendingControl>& out);
  void add_backoff(const TopicId& topic, const PeerId& peer, std::chrono::milliseconds d);
  bool eligible_for_mesh(const TopicId& topic, const PeerId& peer, TimePoint now) const;
  // An explicit peer kept out of the mesh (and sent every message instead).
  bool outside_mesh(const PeerId& peer) const {
    return config_.explicit_peers_outside_mesh && explicit_peers_.contains(peer);
  }
  std::vector<PeerId> pick(std::vector<PeerId> candidates, size_t n);
  void remove_peer(const PeerId& peer);
  // One more offence of `peer`, counted against it and the IPs of its connections.
  void penalize(const PeerId& peer);

  GossipsubConfig config_;
  std::shared_ptr<SendBudget> send_budget_;
  MessageAuthor author_;
  ClockFn clock_;
  std::mt19937_64 rng_;

  std::unordered_map<PeerId, PeerState> peers_;
  std::map<TopicId, std::set<PeerId>> topic_peers_;
  std::map<TopicId, std::set<PeerId>> mesh_;     // only topics we subscribe to
  std::map<TopicId, std::set<PeerId>> fanout_;   // topics we publish to without subscribing
  std::map<TopicId, TimePoint> fanout_last_publish_;
  std::map<TopicId, std::map<PeerId, TimePoint>> backoff_;
  std::set<PeerId> explicit_peers_;
  std::set<MessageId> iwant_pending_;  // ids requested and not yet received
  std::unordered_map<MessageId, PendingValidation> pending_validation_;
  size_t pending_validation_bytes_ = 0;

  SeenCache seen_;
  MessageCache mcache_;
  uint64_t next_seqno_;
  uint64_t heartbeat_ticks_ = 0;
  size_t invalid_messages_ = 0;
  size_t rejected_messages_ = 0;
  size_t throttled_messages_ = 0;
  size_t ignored_rpcs_ = 0;
  PeerPenalties penalties_;
  std::optional<IpBudgets> penalties_per_ip_;

  std::deque<GossipsubEvent> events_;
  std::vector<PeerId> dial_requests_;
};

}  // namespace libp2p::gossipsub
