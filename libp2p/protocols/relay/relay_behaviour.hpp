#pragma once
// The relay client member of a swarm (the behaviour half). It owns the connections to
// relays, makes reservations for the relay listeners and renews them, answers the relays'
// stop streams, and opens hop circuits for the relay transport (the other half, which
// calls it on the swarm strand). Events: relay::Event.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "libp2p/protocols/relay/circuit_listener.hpp"
#include "libp2p/protocols/relay/relay_config.hpp"
#include "libp2p/protocols/relay/relay_events.hpp"
#include "libp2p/protocols/relay/relay_handler.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::relay {

class Behaviour final : public swarm::NetworkBehaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(PeerId local_peer, Config config = {});

  const PeerId& local_peer() const noexcept { return local_peer_; }
  const Config& config() const noexcept { return config_; }

  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

  // --- for the relay transport; on the swarm strand.

  // A hop circuit to the target of `addr` (".../p2p/RELAY/p2p-circuit/p2p/TARGET") through
  // its relay, connecting to the relay first when needed. The stream is the circuit, not
  // yet secured.
  static awaitable<Result<RawConnection>> open_circuit(std::weak_ptr<Behaviour> self, Multiaddr addr);
  // Starts reserving (and renewing) for a new relay listener.
  void start_listening(std::shared_ptr<CircuitQueue> queue, boost::asio::any_io_executor executor);

 private:
  struct Waiter;
  struct ListenerEntry {
    std::weak_ptr<CircuitQueue> queue;
    std::shared_ptr<RelayConnection> conn;  // where its reservation lives, once granted
  };

  std::shared_ptr<RelayConnection> usable_connection(const PeerId& relay) const;
  // A connection to the relay that carries our handler, dialled when there is none.
  static awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(std::weak_ptr<Behaviour> self,
                                                                           CircuitAddress relay);
  void wake_waiters(const PeerId& relay, const Result<std::shared_ptr<RelayConnection>>& r);
  static awaitable<void> reservation_loop(std::weak_ptr<Behaviour> self, std::shared_ptr<CircuitQueue> queue);
  static awaitable<void> answer_stop(std::weak_ptr<Behaviour> self, std::shared_ptr<RelayConnection> conn,
                                     std::shared_ptr<swarm::NegotiatedStream> stream);
  ListenerEntry* entry_of(const std::shared_ptr<CircuitQueue>& q);
  void set_listener_connection(const std::shared_ptr<CircuitQueue>& q, std::shared_ptr<RelayConnection> conn);

  PeerId local_peer_;
  Config config_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<RelayConnection>>> connections_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Waiter>>> waiters_;
  std::vector<ListenerEntry> listeners_;
};

}  // namespace libp2p::relay
