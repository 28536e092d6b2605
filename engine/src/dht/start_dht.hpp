#pragma once
// Brings the peer-to-peer node up on the calling run-time and spawns its event loop there.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_types.hpp"
#include "engine/src/dht/redial_backoff.hpp"
#include "engine/src/lib/error.hpp"

namespace libp2p::swarm {
class Swarm;
}

namespace vorsel {

class NodeStopper;
struct Behaviour;

boost::asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config);

// For tests and benchmarks: as start_dht, with a stopper that ends the node's loop (a
// running engine never stops its node).
struct NodeOptions {
  std::shared_ptr<NodeStopper> stopper;
  // Called on the swarm's strand once the node is built, before its loop starts: a test
  // keeps a way to the swarm and its members, to read their state on that strand.
  std::function<void(libp2p::swarm::Swarm&, const Behaviour&)> built;
  // Rendezvous discovery at the seeds this often (a test makes many rounds quickly).
  std::chrono::milliseconds discovery_interval = kDiscoveryInterval;
  RedialBackoff seed_backoff;
};
boost::asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config, NodeOptions options);

}  // namespace vorsel
