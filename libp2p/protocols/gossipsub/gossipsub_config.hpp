#pragma once
// Gossipsub settings. Defaults are the values gossipsub v1.0/v1.1 recommend;
// a node passes its own values where it differs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/ip_budgets.hpp"

namespace libp2p::gossipsub {

using namespace std::chrono_literals;

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

// The only part of a topic this stack needs: its plain text, never hashed.
using TopicId = std::string;

// An optional hook that turns application data into what travels on the wire.
using OutboundTransform = std::function<Result<Bytes>(const TopicId& topic, Bytes data)>;

struct GossipsubConfig {
  // Protocol ids offered, preferred first.
  std::vector<std::string> protocols{std::string(kProtocolV11), std::string(kProtocolV10)};

  // Mesh degree.
  size_t mesh_n = 6;        // D
  size_t mesh_n_low = 5;    // D_lo
  size_t mesh_n_high = 12;  // D_hi
  size_t mesh_outbound_min = 2;  // D_out: outbound connections kept in each mesh
  size_t gossip_lazy = 6;   // D_lazy
  double gossip_factor = 0.25;

  std::chrono::milliseconds heartbeat_interval = 1s;
  std::chrono::milliseconds heartbeat_initial_delay = 100ms;
  std::chrono::milliseconds fanout_ttl = 60s;

  size_t history_length = 5;  // message cache windows
  size_t history_gossip = 3;  // windows advertised in IHAVE

  std::chrono::milliseconds seen_ttl = 120s;

  std::chrono::milliseconds prune_backoff = 60s;
  std::chrono::milliseconds unsubscribe_backoff = 10s;
  // Slack on top of a backoff before we graft again, so our GRAFT is not early by a heartbeat.
  size_t backoff_slack_heartbeats = 1;

  bool flood_publish = true;

  // Largest encoded RPC we send or read (varint prefix excluded).
  size_t max_transmit_size = 2 * 1024 * 1024;

  // Spam bounds.
  size_t max_ihave_length = 5000;     // message ids per IHAVE we emit / accept per heartbeat
  size_t max_ihave_messages = 10;     // IHAVE messages accepted from one peer per heartbeat
  size_t gossip_retransmission = 3;   // IWANT answers per message id and peer
  size_t max_messages_per_rpc = 0;    // 0: no bound beyond max_transmit_size
  size_t max_subscriptions_per_peer = 1000;  // topics remembered for one remote peer

  // Outbound RPCs waiting for one peer's writer. Publishes and forwards beyond this are
  // dropped (and reported); control messages always get through.
  size_t send_queue_size = 5000;
  // Bytes held for one peer's writer: RPCs waiting and what the writer took and has not
  // yet written. Publishes and forwards may fill all but an eighth of it, kept for control;
  // past that the oldest of them are dropped for the new one (and reported).
  size_t send_queue_bytes = 8 * 1024 * 1024;
  // The same over every peer together; past it the oldest waiting publish or forward of the
  // peer holding most payload is dropped for the new one. 0: no bound beyond each peer's.
  size_t send_queue_bytes_total = 64 * 1024 * 1024;

  // Application validation. Off: a new valid message is forwarded at once. On: it is
  // delivered with a ValidationReport and forwarded (and offered in gossip) only after the
  // application reports Accept; Reject or Ignore drops it for good, and so does a verdict
  // that has not come within `validation_timeout`. Messages waiting for a verdict are
  // bounded by count and bytes; a message past either bound is dropped unseen, before its
  // signature is checked, so that a flood beyond what the application takes costs little.
  bool validate_messages = false;
  std::chrono::milliseconds validation_timeout = 10s;
  size_t max_pending_validations = 1024;
  size_t max_pending_validation_bytes = 64 * 1024 * 1024;

  // Graylisting (PeerPenalties): a message with a bad signature or form, or one the
  // application rejects, adds one to the penalty of the peer that sent it; penalties
  // shrink by the factor `penalty_decay` every heartbeat; everything a peer sends is
  // ignored while its penalty is above `graylist_threshold`. 0: off.
  double graylist_threshold = 0;
  double penalty_decay = 0.9;
  size_t max_penalized_peers = 4096;
  // The same junk counts against the IP it came from (an IPv6 /64), kept a while after the
  // IP's last connection closes, so a fresh peer id from there does not start clean: an IP
  // may send `graylist_threshold` of it at once and then about as much as the penalties let
  // decay (graylist_threshold x (1 - penalty_decay) a heartbeat); past that, every peer on it
  // is graylisted.
  IpTableLimits penalty_ips;

  // Explicit peers are dialled again when not connected, every this many heartbeats.
  size_t check_explicit_peers_ticks = 300;
  // On (gossipsub v1.1's direct peers): explicit peers live outside the mesh and are sent
  // every message this node publishes or passes on. Off: they are still dialled again while
  // absent and still sent what this node publishes, but they join the mesh like any other
  // peer and get passed-on messages only as its members. A node that makes every neighbour
  // explicit turns this off: otherwise each message crosses every connection of the network
  // once per end, and a network of n peers, all connected, carries it n x (n - 1) times.
  bool explicit_peers_outside_mesh = true;

  OutboundTransform transform;  // empty: data is sent as given
};

}  // namespace libp2p::gossipsub
