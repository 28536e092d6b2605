#pragma once
// Brings the peer-to-peer node up on the calling run-time and spawns its event loop there.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_types.hpp"
#include "engine/src/lib/error.hpp"

namespace vorsel {

class NodeStopper;

boost::asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config);

// For tests and benchmarks: as start_dht, with a stopper that ends the node's loop (a
// running engine never stops its node).
struct NodeOptions {
  std::shared_ptr<NodeStopper> stopper;
};
boost::asio::awaitable<Result<DhtHandle>> start_dht(DhtConfig config, NodeOptions options);

}  // namespace vorsel
