#pragma once
// The identify member of a swarm: identifies every connected peer, answers their
// requests and pushes, remembers their addresses for later dials, and reports each
// exchange as an identify::Event.

#include <memory>
#include <optional>
#include <unordered_map>

#include "libp2p/protocols/identify/address_cache.hpp"
#include "libp2p/protocols/identify/identify_config.hpp"
#include "libp2p/protocols/identify/identify_events.hpp"
#include "libp2p/protocols/identify/local_info.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::identify {

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  explicit Behaviour(PublicKey local_key, Config config = {});

  // Protocols announced besides those the connection's handlers accept (which are always
  // announced), e.g. ones served outside the swarm.
  void set_local_protocols(std::vector<std::string> protocols);
  // Pushes our information to every connected peer now.
  void push_to_all();

  // Listen addresses last received from `peer`, as kept in the cache.
  std::vector<Multiaddr> cached_addresses(const PeerId& peer) const { return cache_.get(peer); }
  const LocalInfo& local_info() const noexcept { return *local_; }

  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr> addresses) override;
  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  void addresses_changed();

  // Changed in place: handlers read it when they answer, all on the swarm strand.
  std::shared_ptr<LocalInfo> local_;
  std::vector<std::string> other_protocols_;
  AddressCache cache_;
  std::unordered_map<swarm::ConnectionId, PeerId> connections_;
  std::optional<IpBudgets> pushes_per_ip_;  // the pushes each IP may still send
};

}  // namespace libp2p::identify
