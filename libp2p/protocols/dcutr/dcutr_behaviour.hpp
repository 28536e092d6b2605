#pragma once
// The DCUtR member of a swarm: upgrades relayed connections to direct ones by hole
// punching and reports every attempt as a dcutr::Event. The addresses it offers are the
// swarm's confirmed external addresses and the newest observed candidates, never relayed
// ones.

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "libp2p/protocols/dcutr/dcutr_config.hpp"
#include "libp2p/protocols/dcutr/dcutr_event.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::dcutr {

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  explicit Behaviour(PeerId local_peer, Config config = {});

  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr> addresses) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

  // What we offer in CONNECT now.
  std::vector<Multiaddr> offered_addresses() const;

 private:
  // One relayed connection on which we punch.
  struct Relayed {
    PeerId peer;
    bool initiator = false;
    size_t attempts = 0;  // started so far
  };
  // A hole punch dial, asked for and not yet matched to its connection id.
  struct Requested {
    PeerId peer;
    swarm::ConnectionId relayed;
    std::vector<Multiaddr> addrs;
  };
  struct Dial {
    PeerId peer;
    swarm::ConnectionId relayed;
    bool settled = false;  // this attempt already has its event
  };
  struct Addresses {
    std::vector<Multiaddr> confirmed;
    std::deque<Multiaddr> candidates;  // newest first
    std::vector<Multiaddr> offered() const;
  };

  void on_direct_connection(const PeerId& peer, swarm::ConnectionId id);
  void on_dial_failed(swarm::ConnectionId id, const std::optional<PeerId>& peer, const Error& error);
  // Reports one attempt; a failed one is retried while the initiator has attempts left.
  void settle(swarm::ConnectionId relayed, const PeerId& peer, Result<swarm::ConnectionId> result);

  PeerId local_peer_;
  Config config_;
  std::shared_ptr<Addresses> addrs_ = std::make_shared<Addresses>();
  std::unordered_map<PeerId, std::set<swarm::ConnectionId>> direct_;
  std::map<swarm::ConnectionId, Relayed> relayed_;
  std::vector<Requested> requested_;
  std::map<swarm::ConnectionId, Dial> dials_;
};

}  // namespace libp2p::dcutr
