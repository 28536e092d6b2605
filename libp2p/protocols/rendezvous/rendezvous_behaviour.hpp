#pragma once
// The rendezvous client member: registers this node's signed peer record at rendezvous
// points, discovers the peers registered there and remembers their addresses until their
// registrations expire. Requests to a point that is not connected wait for a dial.
// Confirmed registrations are renewed before their time-to-live runs out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_config.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_events.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_handler.hpp"
#include "libp2p/swarm/network_behaviour.hpp"
#include "libp2p/swarm/peer_connections.hpp"

namespace libp2p::rendezvous {

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  // `executor` is the swarm's; expiry timers run there.
  Behaviour(boost::asio::any_io_executor executor, crypto::Ed25519Keypair key, Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // Registers under `ns` at `rendezvous_node` with a record of this node's external
  // addresses; without a ttl the point grants its default. Refused at once with
  // "NoExternalAddresses" while the node knows no external address; the answer comes as
  // Registered or RegisterFailed.
  Result<void> register_namespace(const Namespace& ns, const PeerId& rendezvous_node,
                                  std::optional<uint64_t> ttl = std::nullopt);
  // Withdraws a registration; the protocol sends no answer.
  void unregister_namespace(const Namespace& ns, const PeerId& rendezvous_node);
  // Asks for the registrations under `ns` (every namespace when absent), only those newer
  // than `cookie`, at most `limit`. Answered by Discovered or DiscoverFailed.
  void discover(std::optional<Namespace> ns, std::optional<Bytes> cookie, std::optional<uint64_t> limit,
                const PeerId& rendezvous_node);

  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr> addresses) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  struct Pending {
    uint64_t id;
    PeerId node;
    pb::Message message;
    std::optional<swarm::ConnectionId> connection;  // set once handed to a handler
  };
  struct Known {
    std::vector<Multiaddr> addresses;
    std::chrono::steady_clock::time_point expires;
  };

  void send(const PeerId& node, pb::Message message);
  void dispatch(Pending& p, swarm::ConnectionId connection);
  void finish(Pending p, Result<pb::Message> response);
  void fail_request(Pending p, ErrorCode code, std::string reason);
  void on_registered(const Pending& p, const pb::Message& response);
  void on_discovered(const Pending& p, const pb::Message& response);
  struct Renewal {
    std::optional<uint64_t> ttl;  // as first asked for
    std::chrono::steady_clock::time_point due;
  };

  void arm_timer();
  void on_timer();

  crypto::Ed25519Keypair key_;
  Config config_;
  boost::asio::steady_timer timer_;  // the next expiry or renewal
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Multiaddr> external_addrs_;
  uint64_t last_seq_ = 0;
  uint64_t next_request_id_ = 1;
  std::map<uint64_t, Pending> requests_;
  swarm::PeerConnections connections_;
  // Discovered registrations, by peer and namespace.
  std::map<std::pair<PeerId, Namespace>, Known> discovered_;
  // Confirmed registrations, by rendezvous node and namespace.
  std::map<std::pair<PeerId, Namespace>, Renewal> renewals_;
};

}  // namespace libp2p::rendezvous
