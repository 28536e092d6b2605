#pragma once
// Our own stack as an interop peer: a swarm with identify, ping, echo, Kademlia (server
// mode), gossipsub and a bytes request-response member, run by a thread of its own. Every
// call blocks the test thread until the swarm has answered.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_event.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"
#include "libp2p/protocols/kad/kad_events.hpp"
#include "libp2p/protocols/kad/record_store.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "tests/interop/event_queue.hpp"

namespace interop {

class EchoMember;
class CppNodeMembers;

// Member order in the swarm, which is also the index in BehaviourEvent.
enum CppNodeMember : size_t {
  kIdentifyMember = 0, kPingMember = 1, kEchoMember = 2, kKadMember = 3, kGossipMember = 4, kRequestMember = 5
};

// The request-response protocol the js peer answers ("js:" + the request).
inline constexpr std::string_view kRequestProtocol = "/interop/rr/1.0.0";

inline constexpr std::chrono::seconds kCppWaitTimeout{120};  // safety net only

class CppNode {
 public:
  explicit CppNode(libp2p::crypto::Ed25519Keypair identity = libp2p::crypto::Ed25519Keypair::generate());
  ~CppNode();
  CppNode(const CppNode&) = delete;
  CppNode& operator=(const CppNode&) = delete;

  const libp2p::PeerId& peer_id() const noexcept { return peer_id_; }

  // Listens on 127.0.0.1 at a free port; the address with /p2p/<our id>.
  libp2p::Result<libp2p::Multiaddr> listen();
  // Dials and waits for the connection or the dial's error.
  libp2p::Result<libp2p::PeerId> dial(const libp2p::Multiaddr& addr);
  // What `peer` told us about itself (waits for our identify exchange with it to end).
  libp2p::Result<libp2p::identify::IdentifyInfo> identify_info(const libp2p::PeerId& peer);
  // The next outcome of our pings to `peer`.
  libp2p::Result<std::chrono::nanoseconds> ping_result(const libp2p::PeerId& peer);
  // Opens `streams` echo streams to `peer` at once, each carrying `bytes` both ways.
  libp2p::Result<void> echo(const libp2p::PeerId& peer, uint64_t bytes, size_t streams);

  // Kademlia. Each call starts a query and waits for its last report.
  libp2p::Result<void> put_record(libp2p::Bytes key, libp2p::Bytes value, size_t quorum = 1);
  struct RecordLookup {
    std::optional<libp2p::Bytes> local;                                    // from our own store
    std::vector<std::pair<libp2p::PeerId, libp2p::Bytes>> network;         // (peer, value) as found
  };
  // Every record a get reports; a query that ends without one is no error.
  libp2p::Result<RecordLookup> get_record(libp2p::Bytes key);
  libp2p::Result<std::vector<libp2p::PeerId>> closest_peers(libp2p::Bytes key);
  libp2p::Result<void> start_providing(libp2p::Bytes key);
  libp2p::Result<std::vector<libp2p::PeerId>> providers(libp2p::Bytes key);
  // The provider records our own store holds for `key` (no query).
  std::vector<libp2p::kad::ProviderRecord> stored_providers(const libp2p::Bytes& key);
  // Waits until `peer` is in our routing table.
  libp2p::Result<void> wait_routable(const libp2p::PeerId& peer);

  // gossipsub
  void subscribe(const std::string& topic);
  libp2p::Result<std::string> publish(const std::string& topic, libp2p::Bytes data);  // the message id
  // Waits until `peer` has told us it subscribes to `topic`.
  libp2p::Result<void> wait_subscribed(const libp2p::PeerId& peer, const std::string& topic);
  // The next message received on `topic`.
  std::optional<libp2p::gossipsub::MessageEvent> next_message(const std::string& topic,
                                                             std::chrono::milliseconds limit = kCppWaitTimeout);

  // Sends one request on kRequestProtocol and waits for its response or failure.
  libp2p::Result<libp2p::Bytes> request(const libp2p::PeerId& peer, libp2p::Bytes body);

  size_t connection_count();
  // Waits for a swarm event that `match` accepts (queued since start or still to come).
  std::optional<libp2p::swarm::SwarmEvent> wait_event(
      const std::function<bool(const libp2p::swarm::SwarmEvent&)>& match,
      std::chrono::milliseconds limit = kCppWaitTimeout);

 private:
  libp2p::awaitable<void> pump_events();
  // Waits for the reports of query `id` up to its last one.
  libp2p::Result<std::vector<libp2p::kad::OutboundQueryProgressed>> query_reports(libp2p::kad::QueryId id);
  // Runs `f` on the swarm strand and returns its value.
  template <class F>
  auto on_strand(F f) -> decltype(f());

  boost::asio::io_context ioc_;
  libp2p::PeerId peer_id_;
  std::shared_ptr<EchoMember> echo_;
  std::unique_ptr<CppNodeMembers> members_;
  std::unique_ptr<libp2p::swarm::Swarm> swarm_;
  EventQueue<libp2p::swarm::SwarmEvent> events_;
  std::thread thread_;
};

}  // namespace interop
