#pragma once
// The node's composed network behaviour: nine members in a fixed order, which is the order
// of every fan-out of the swarm (connections, dial addresses, swarm events, polling).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/lib/error.hpp"
#include "engine/src/lib/privacy_mode.hpp"
#include "libp2p/core/address_policy.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/autonat/autonat_behaviour.hpp"
#include "libp2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/kad/kad_behaviour.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "libp2p/protocols/relay/relay_behaviour.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_behaviour.hpp"
#include "libp2p/swarm/swarm_config.hpp"

namespace vorsel {

// Member positions; a swarm BehaviourEvent names its member by this index.
enum class Member : std::size_t {
  Kademlia, Gossipsub, Identify, Ping, Rendezvous, RelayClient, Dcutr, Autonat, Chunk,
};
inline constexpr std::size_t kMemberCount = 9;

inline constexpr const char* kIdentifyProtocolVersion = "/vorsel/1.0.0";
inline constexpr std::array<const char*, 4> kGossipTopics = {"vorsel-files", "vorsel-chunk-req",
                                                             "vorsel-chunk-resp", "vorsel-stats"};

// Bytes of received gossip that may wait for the engine's verdict at once; past it, new
// messages are dropped before their signature is checked.
inline constexpr std::size_t kMaxPendingGossipBytes = 16 * 1024 * 1024;
// A gossip neighbour whose bad messages (each counting one, the count shrinking by this
// factor every second) add up past the threshold is ignored until the count has shrunk.
inline constexpr double kGossipGraylistThreshold = 16;
inline constexpr double kGossipPenaltyDecay = 0.9;
// The connections an engine keeps (where descriptors allow): past the high mark it trims to
// the low one. Chosen by measuring a 100-engine network on one machine: trim only starts
// past the high mark, and an engine whose peers trimmed first stays anywhere below it, so
// with 64/32 the median engine kept 57; with 40/20 it keeps 35 to 45.
inline constexpr std::uint32_t kConnectionHighWater = 40;
inline constexpr std::uint32_t kConnectionLowWater = 20;

struct Behaviour {
  std::shared_ptr<libp2p::kad::Behaviour> kademlia;
  std::shared_ptr<libp2p::gossipsub::GossipsubBehaviour> gossipsub;
  std::shared_ptr<libp2p::identify::Behaviour> identify;
  std::shared_ptr<libp2p::ping::Behaviour> ping;
  std::shared_ptr<libp2p::rendezvous::Behaviour> rendezvous;
  std::shared_ptr<libp2p::relay::Behaviour> relay_client;
  std::shared_ptr<libp2p::dcutr::Behaviour> dcutr;
  std::shared_ptr<libp2p::autonat::Behaviour> autonat;  // switched off outside Normal
  ChunkBehaviourPtr chunk;

  // In member order, for the swarm.
  std::vector<libp2p::swarm::NetworkBehaviourPtr> members() const;
};

// Which of its own addresses the node tells other peers: relay-only and Tor mode hide the
// machine's addresses and advertise only relayed ones.
libp2p::AddressPolicy node_address_policy(PrivacyMode mode);

// The members' settings.
libp2p::kad::KademliaConfig node_kademlia_config(PrivacyMode mode);
libp2p::gossipsub::GossipsubConfig node_gossipsub_config();
libp2p::identify::Config node_identify_config(PrivacyMode mode);
libp2p::ping::Config node_ping_config();
libp2p::rendezvous::Config node_rendezvous_config(PrivacyMode mode);
libp2p::dcutr::Config node_dcutr_config(PrivacyMode mode);
libp2p::autonat::Config node_autonat_config(PrivacyMode mode);
// The swarm's settings for a process that may hold `descriptor_limit` open descriptors: the
// connection limits leave kDescriptorReserve of them for everything else.
libp2p::swarm::SwarmConfig node_swarm_config(std::uint64_t descriptor_limit);

// Builds the members for `keypair` and subscribes to the four topics. `executor` must be
// the strand the swarm is given, so that the members' timers run beside the swarm.
// Logs the AutoNAT line of the mode. Outside Normal mode DCUtR is switched off too and
// Kademlia stays a client, although relayed addresses become external.
Result<Behaviour> build_behaviour(boost::asio::any_io_executor executor, const libp2p::crypto::Ed25519Keypair& keypair,
                                  PrivacyMode mode);

}  // namespace vorsel
