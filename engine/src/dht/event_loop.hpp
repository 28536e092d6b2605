#pragma once
// The node's event loop: the one task that owns the swarm once the node has started. It
// waits on the command queue, the swarm's events and the 10-second discovery timer, starting
// each readiness check at a random one of the three, and handles one item to completion
// before it looks at the next.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/command_queue.hpp"
#include "engine/src/dht/dht_types.hpp"
#include "engine/src/dht/redial_backoff.hpp"
#include "engine/src/dht/seeds.hpp"
#include "libp2p/protocols/rendezvous/namespace.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace vorsel {

inline constexpr std::size_t kPubsubQueueCapacity = 256;
// Addresses remembered per peer from identify; a peer that keeps announcing new ones
// cannot make the table grow without bound.
inline constexpr std::size_t kMaxKnownAddrsPerPeer = 64;
// Peers remembered as identified, with their addresses; past it the one identified longest
// ago is forgotten, so that peers churning through fresh identities cannot grow the table.
inline constexpr std::size_t kMaxIdentifiedPeers = 4096;

// Ends a node's loop (tests and benchmarks only: a running engine never stops its node).
// The swarm is then destroyed on its strand.
class NodeStopper {
 public:
  void stop();
  bool stopped() const;
  // True once the loop has ended and dropped its swarm (false after `limit`).
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  friend class NodeLoop;
  void finished();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool finished_ = false;
  std::function<void()> wake_;  // set by the loop; runs on any thread
};

struct LoopInputs {
  std::unique_ptr<libp2p::swarm::Swarm> swarm;
  Behaviour behaviour;
  CommandQueue::Receiver commands;
  std::weak_ptr<PubsubChannel> pubsub;  // gone: messages are dropped silently
  std::vector<Seed> seeds;
  std::map<libp2p::PeerId, libp2p::Multiaddr> seed_map;
  libp2p::rendezvous::Namespace ns;
  std::optional<std::string> deferred_advertise;
  std::optional<std::filesystem::path> chunks_dir;
  PrivacyMode mode = PrivacyMode::Normal;
  libp2p::PeerId local;
  std::shared_ptr<NodeStopper> stopper;  // may be null
  std::chrono::milliseconds discovery_interval = kDiscoveryInterval;
  RedialBackoff seed_backoff;  // the waits between dials of a seed that is not connected
};

// Runs until the process ends (or the stopper fires). Spawn it on the swarm's strand.
boost::asio::awaitable<void> run_event_loop(LoopInputs inputs);

// "/p2p-circuit" after a relay's address; with `target`, "/p2p/<target>" after that.
libp2p::Multiaddr relay_listen_address(const libp2p::Multiaddr& relay);
libp2p::Multiaddr relay_route(const libp2p::Multiaddr& relay, const libp2p::PeerId& target);

}  // namespace vorsel
