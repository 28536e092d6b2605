#pragma once
// The AutoNAT member of a swarm, client and server in one.
//
// As a client it asks connected peers, one at a time and each at most once per re-ask
// period, to dial us back at our addresses, and turns their verdicts into a NatStatus.
// As a server it dials a client back through the swarm (a new connection, checked against
// the client's peer id) at the addresses it sent that share the IP we see it at, within
// the rate limits, and answers with the address that worked.
//
// Threads: it lives on the swarm strand. Its timer runs on the executor given at
// construction, which must be that strand or one the swarm's strand wraps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/protocols/autonat/autonat_config.hpp"
#include "libp2p/protocols/autonat/autonat_events.hpp"
#include "libp2p/protocols/autonat/autonat_handler.hpp"
#include "libp2p/protocols/autonat/dial_back_throttle.hpp"
#include "libp2p/protocols/autonat/server_picker.hpp"
#include "libp2p/protocols/autonat/status_tracker.hpp"
#include "libp2p/swarm/network_behaviour.hpp"
#include "libp2p/swarm/peer_connections.hpp"

namespace libp2p::autonat {

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  Behaviour(boost::asio::any_io_executor executor, PeerId local, Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  bool enabled() const noexcept { return config_.enabled; }
  const NatStatus& nat_status() const noexcept { return tracker_.status(); }
  uint32_t confidence() const noexcept { return tracker_.confidence(); }

  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr> addresses) override;
  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  struct Probe {  // our request in flight
    ProbeId id;
    PeerId server;
    swarm::ConnectionId connection;
  };
  struct DialBack {  // a client's request we are serving
    ProbeId id;
    PeerId client;
    swarm::ConnectionId connection;  // where the client waits
    uint64_t token;
    std::vector<Multiaddr> addresses;
    std::optional<swarm::ConnectionId> dial;  // known once the swarm starts it
  };

  void schedule_probe(std::chrono::milliseconds after);
  void start_probe();
  void finish_probe(Result<DialResponse> response);
  std::vector<Multiaddr> own_addresses() const;
  void serve(const PeerId& peer, swarm::ConnectionId connection, DialRequestReceived request);
  void answer(const PeerId& client, swarm::ConnectionId connection, uint64_t token, DialResponse response);
  void finish_dial_back(size_t index, Result<Multiaddr> reached);
  ProbeId next_probe_id() { return ProbeId{next_probe_++}; }

  boost::asio::any_io_executor executor_;
  PeerId local_;
  Config config_;
  StatusTracker tracker_;
  ServerPicker picker_;
  DialBackThrottle throttle_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t next_probe_ = 0;

  std::optional<Probe> probe_;
  std::vector<DialBack> dial_backs_;
  // Direct (not limited) connections by peer, oldest first: the servers we may ask.
  swarm::PeerConnections direct_;
  std::vector<PeerId> peer_order_;  // peers in the order they connected
  std::vector<Multiaddr> listen_addrs_;
  std::vector<Multiaddr> external_addrs_;
  std::vector<Multiaddr> candidate_addrs_;  // recent first
};

}  // namespace libp2p::autonat
