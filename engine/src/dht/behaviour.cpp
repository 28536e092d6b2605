#include "engine/src/dht/behaviour.hpp"

#include <algorithm>

#include "engine/src/dht/descriptor_limit.hpp"

#include "engine/src/lib/log.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"

namespace vorsel {

using namespace std::chrono_literals;

std::vector<libp2p::swarm::NetworkBehaviourPtr> Behaviour::members() const {
  return {kademlia, gossipsub, identify, ping, rendezvous, relay_client, dcutr, autonat, chunk};
}

libp2p::AddressPolicy node_address_policy(PrivacyMode mode) {
  return mode == PrivacyMode::Normal ? libp2p::AddressPolicy::all : libp2p::AddressPolicy::relayed_only;
}

libp2p::kad::KademliaConfig node_kademlia_config(PrivacyMode mode) {
  libp2p::kad::KademliaConfig c;
  c.protocol_id = "/ipfs/kad/1.0.0";
  c.query_timeout = 15s;
  // A share's provider records and manifest reach the closest peers that answered in time,
  // however slow the last of them: otherwise one silent peer among the closest left a file
  // that only gossip could deliver.
  c.store_phase_reserve = 3s;
  c.replication_factor = 20;
  c.parallelism = 3;
  c.kbucket_size = 20;
  c.pending_entry_timeout = 60s;
  // The connection manager closes connections to live peers past its high mark: such a peer
  // keeps its routing entry for a while without being dialled again to prove it is alive.
  c.entry_alive_after_disconnect = 10min;
  c.record_ttl = 48h;
  c.record_replication_interval = 1h;
  c.record_publication_interval = 22h;
  c.provider_record_ttl = 48h;
  c.provider_publication_interval = 12h;
  c.caching_max_peers = 1;
  c.bootstrap_interval = 5min;
  c.bootstrap_after_new_peers = 500ms;
  // Large enough for every record the store accepts (values up to 66,559 bytes): at 16,384
  // the manifest of any file above about 60 MiB could never reach another peer.
  c.max_message_size = 81'920;
  // Normal: server once an external address is confirmed. Otherwise a client for good: the
  // relayed address is external there, and serving over limited circuits is not wanted.
  c.mode = mode == PrivacyMode::Normal ? std::nullopt : std::optional(libp2p::kad::Mode::client);
  c.address_policy = node_address_policy(mode);
  c.store.max_records = 1'024;
  c.store.max_value_bytes = 66'559;
  c.store.max_providers_per_key = 20;
  c.store.max_provided_keys = 1'024;
  // What other peers may fill: three quarters of the records (our own shares always find
  // room), a bounded table of their provider keys that keeps the ones asked for, and at
  // most eight addresses per routing-table entry.
  c.store.max_remote_records = 768;
  c.store.max_remote_provider_keys = 65'536;
  c.store.max_provider_keys_per_peer = 2'048;
  c.store.max_provider_addresses = 8;
  c.max_addresses_per_peer = 8;
  // What serving other peers' requests may cost: a peer writing the largest records as fast
  // as it can gets about fifteen a second, all of them together about a hundred and twenty.
  // An honest peer's writes (its shares' records) stay within the first burst, and a peer
  // that asks little never waits for the total.
  c.inbound_budget_per_connection = libp2p::RateLimit{.per_second = 1 << 20, .burst = 4 << 20};
  c.inbound_budget_total = libp2p::RateLimit{.per_second = 8 << 20, .burst = 16 << 20};
  c.inbound_request_floor = 1'024;
  return c;
}

libp2p::gossipsub::GossipsubConfig node_gossipsub_config() {
  libp2p::gossipsub::GossipsubConfig c;
  c.max_transmit_size = 2 * 1024 * 1024;
  // The engine judges each message (its gossip receive loop) before it is passed on.
  c.validate_messages = true;
  // What waits for the engine's verdict is held twice (as received and as handed over): a
  // peer sending the largest messages can make the node hold at most twice this.
  c.max_pending_validation_bytes = kMaxPendingGossipBytes;
  // A neighbour that sends junk (forged, malformed, or what the engine rejects) is not
  // heard for a while: a few bad messages a second are forgiven, a stream of them is not.
  c.graylist_threshold = kGossipGraylistThreshold;
  c.penalty_decay = kGossipPenaltyDecay;
  // Every neighbour is an explicit peer (so that it is dialled again while it is away), but
  // messages are passed on through the mesh: flooded over every connection, each message
  // reached every engine once per neighbour, and a chunk answer the whole network over.
  c.explicit_peers_outside_mesh = false;
  return c;
}

libp2p::identify::Config node_identify_config(PrivacyMode mode) {
  libp2p::identify::Config c;
  c.protocol_version = kIdentifyProtocolVersion;
  c.interval = 30s;
  c.push_listen_addr_updates = false;
  c.cache_size = 100;
  c.address_policy = node_address_policy(mode);
  // Other stacks push when their addresses change, a few times at most; a peer still
  // pushing after three refusals is flooding.
  c.max_refused_pushes = 3;
  return c;
}

libp2p::ping::Config node_ping_config() {
  libp2p::ping::Config c;
  c.timeout = 20s;
  c.interval = 15s;
  // Pings only keep connections alive here: the loop reads no round-trip times.
  c.report_successful_rounds = false;
  return c;
}

libp2p::rendezvous::Config node_rendezvous_config(PrivacyMode mode) {
  libp2p::rendezvous::Config c;
  c.address_policy = node_address_policy(mode);
  return c;
}

libp2p::dcutr::Config node_dcutr_config(PrivacyMode mode) {
  libp2p::dcutr::Config c;
  // A hole punch hands the remote our own addresses and connects to it directly.
  c.enabled = mode == PrivacyMode::Normal;
  return c;
}

libp2p::autonat::Config node_autonat_config(PrivacyMode mode) {
  libp2p::autonat::Config c;
  c.enabled = mode == PrivacyMode::Normal;
  c.timeout = 30s;
  c.boot_delay = 15s;
  c.refresh_interval = 900s;
  c.retry_interval = 90s;
  c.confidence_max = 3;
  c.use_connected = true;
  c.server_reask_period = 90s;
  c.throttle_period = 1s;
  c.max_requests_per_period = 30;
  c.max_requests_per_peer_per_period = 3;
  c.max_addresses_per_client = 16;
  c.only_global_ips = true;
  return c;
}

libp2p::swarm::SwarmConfig node_swarm_config(std::uint64_t descriptor_limit) {
  libp2p::swarm::SwarmConfig c;
  c.idle_connection_timeout = 10s;
  c.upgrade.timeout = 10s;
  c.tcp.nodelay = true;
  c.tcp.listen_backlog = 1'024;
  // Without one, a dial to a host that drops packets takes the system's two minutes.
  c.tcp.connect_timeout = 10s;
  c.dial_timeout = 30s;

  // Every connection, handshaking or established, holds one descriptor: all of them
  // together stay below the limit less the reserve.
  const std::uint64_t usable = descriptor_limit > kDescriptorReserve ? descriptor_limit - kDescriptorReserve : 0;
  const auto ceiling = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(usable, 16, 4'096));
  const std::uint32_t pending = std::clamp<std::uint32_t>(ceiling / 8, 2, 64);
  const std::uint32_t established = ceiling - 2 * pending;
  c.limits.max_pending_incoming = pending;
  c.limits.max_pending_outgoing = pending;
  c.limits.max_established_total = established;
  c.limits.max_established_per_peer = 8;

  auto& m = c.manager;
  m.max_inbound = established * 3 / 4;  // room left for the node's own dials
  m.max_inbound_per_ip = 16;
  m.per_ip_limit_covers_loopback = false;
  // A handshake costs a millisecond of work or so: a peer churning fresh connections must
  // not take the loop from the peers already connected. Far above what honest peers open.
  m.inbound_rate = libp2p::swarm::ConnectionRate{.per_second = 16, .burst = 32};
  m.inbound_rate_per_ip = libp2p::swarm::ConnectionRate{.per_second = 4, .burst = 16};
  // A few dozen connections: an idle engine's work grows with the peers it is connected to,
  // and a network's with the square of its size when every engine keeps every peer it
  // finds. Trim spares seeds, connections in use and Kademlia's closest peers, so a node
  // still reaches its neighbourhood and whoever it talks to.
  m.high_water = std::min<std::uint32_t>(kConnectionHighWater, established * 3 / 4);
  m.low_water = std::min<std::uint32_t>(kConnectionLowWater, *m.high_water / 2);
  m.grace_period = 60s;
  m.trim_retry = 10s;
  m.unused_connection_timeout = 5min;
  // What a remote's own requests keep open from one IP: its connections beyond these two
  // count only what this node asks of them.
  m.inbound_use_credited_per_ip = 2;
  // Gossip holds its streams for the connection's life, ping and identify open theirs on a
  // timer: none of them is a use that keeps a connection.
  m.background_protocols = {std::string(libp2p::gossipsub::kProtocolV11), std::string(libp2p::gossipsub::kProtocolV10),
                            std::string(libp2p::ping::kProtocolId), std::string(libp2p::identify::kProtocolId),
                            std::string(libp2p::identify::kPushProtocolId)};
  return c;
}

Result<Behaviour> build_behaviour(boost::asio::any_io_executor executor, const libp2p::crypto::Ed25519Keypair& keypair,
                                  PrivacyMode mode) {
  const auto local = libp2p::PeerId::from_public_key(keypair.public_key());
  Behaviour b;
  b.kademlia = std::make_shared<libp2p::kad::Behaviour>(executor, local, node_kademlia_config(mode));
  b.gossipsub = std::make_shared<libp2p::gossipsub::GossipsubBehaviour>(
      node_gossipsub_config(), libp2p::gossipsub::MessageAuthor::from_ed25519(keypair));
  for (const char* topic : kGossipTopics) {
    if (!b.gossipsub->subscribe(topic)) return fail(std::string("subscription refused: ") + topic);
  }
  b.identify = std::make_shared<libp2p::identify::Behaviour>(keypair.public_key(), node_identify_config(mode));
  b.ping = std::make_shared<libp2p::ping::Behaviour>(node_ping_config());
  b.rendezvous = std::make_shared<libp2p::rendezvous::Behaviour>(executor, keypair, node_rendezvous_config(mode));
  b.relay_client = std::make_shared<libp2p::relay::Behaviour>(local);
  b.dcutr = std::make_shared<libp2p::dcutr::Behaviour>(local, node_dcutr_config(mode));
  if (mode == PrivacyMode::Normal) {
    log::info(log::kDht, "[dht] AutoNAT enabled (normal mode)");
  } else {
    log::info(log::kDht, "[dht] AutoNAT disabled (privacy mode)");
  }
  b.autonat = std::make_shared<libp2p::autonat::Behaviour>(executor, local, node_autonat_config(mode));
  b.chunk = create_chunk_behaviour();
  return b;
}

}  // namespace vorsel
