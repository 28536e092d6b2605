#pragma once
// The swarm: drives transports, the connection upgrade and the members (behaviours).
//
// Threads: everything here runs on one strand, executor(); call every member function
// there (the constructor and destructor too, or with the io_context stopped). The
// destructor closes listeners and connections; the goodbyes to peers go out if the
// io_context runs on, and nothing is left behind if it is destroyed instead. Each
// connection runs its socket, Noise and yamux on a strand of its own and hands streams
// over to the swarm strand. Handlers and members run on the swarm strand only.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/swarm/network_behaviour.hpp"
#include "libp2p/swarm/swarm_config.hpp"
#include "libp2p/swarm/swarm_events.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::swarm {

class Swarm {
 public:
  // `executor` is wrapped in a strand. Without transports a TcpTransport is made from
  // config.tcp. Members keep their order for good: it is the order of every fan-out.
  Swarm(boost::asio::any_io_executor executor, crypto::Ed25519Keypair identity,
        std::vector<NetworkBehaviourPtr> members, SwarmConfig config = {},
        std::vector<TransportPtr> transports = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  boost::asio::any_io_executor executor() const;
  const SwarmConfig& config() const;

  // Adds a transport tried after the others (e.g. the relay client's).
  void add_transport(TransportPtr transport);

  // Starts listening; addresses arrive as NewListenAddr events.
  Result<ListenerId> listen_on(const Multiaddr& addr);
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;

  // Starts a dial; its outcome arrives as ConnectionEstablished or OutgoingConnectionError.
  // Fails at once when it cannot start (no address, condition not met, limit, a member
  // refused, our own peer id).
  Result<ConnectionId> dial(DialOpts opts);
  Result<ConnectionId> dial(const Multiaddr& addr) { return dial(DialOpts::address(addr)); }
  Result<ConnectionId> dial(const PeerId& peer) { return dial(DialOpts::peer_id(peer)); }

  void add_external_address(const Multiaddr& addr);  // confirmed; members hear of it
  void remove_external_address(const Multiaddr& addr);
  std::vector<Multiaddr> external_addresses() const;

  bool is_connected(const PeerId& peer) const;
  // A dial that names `peer` has started and not ended.
  bool is_dialing(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  size_t connection_count() const;
  // Closes every connection to `peer`; false when there was none.
  bool disconnect_peer(const PeerId& peer);
  // Connections to a protected peer are never trimmed nor closed for idleness by the
  // connection manager (SwarmConfig::manager); the keep-alive rule still applies.
  void protect_peer(const PeerId& peer);
  // Every later dial that names `peer` tries relayed addresses only, whoever asks for it and
  // whichever dial it joins; a dial of it under way tries no more direct addresses. Dials of
  // an address alone, naming no peer, are left as they are. For the swarm's life.
  void dial_only_through_relays(const PeerId& peer);
  void unprotect_peer(const PeerId& peer);
  bool close_connection(ConnectionId id);

  size_t member_count() const;
  NetworkBehaviour& member(size_t index);

  // The next swarm or member event. Cancelling the wait loses no event. Await it on the
  // swarm strand. Note that asio's `||` flattens a variant result into its own variant.
  awaitable<SwarmEvent> next_event();
  std::optional<SwarmEvent> try_next_event();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::swarm
