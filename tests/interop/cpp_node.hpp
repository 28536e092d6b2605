#pragma once
// Our own stack as an interop peer: a swarm with identify, ping and echo members, run by
// a thread of its own. Every call blocks the test thread until the swarm has answered.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "tests/interop/event_queue.hpp"

namespace interop {

class EchoMember;

// Member order in the swarm, which is also the index in BehaviourEvent.
enum CppNodeMember : size_t { kIdentifyMember = 0, kPingMember = 1, kEchoMember = 2 };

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

  size_t connection_count();
  // Waits for a swarm event that `match` accepts (queued since start or still to come).
  std::optional<libp2p::swarm::SwarmEvent> wait_event(
      const std::function<bool(const libp2p::swarm::SwarmEvent&)>& match,
      std::chrono::milliseconds limit = kCppWaitTimeout);

 private:
  libp2p::awaitable<void> pump_events();
  // Runs `f` on the swarm strand and returns its value.
  template <class F>
  auto on_strand(F f) -> decltype(f());

  boost::asio::io_context ioc_;
  libp2p::PeerId peer_id_;
  std::shared_ptr<EchoMember> echo_;
  std::unique_ptr<libp2p::swarm::Swarm> swarm_;
  EventQueue<libp2p::swarm::SwarmEvent> events_;
  std::thread thread_;
};

}  // namespace interop
