#pragma once
// The network as the chunk road (chunk_road.hpp) uses it. The engine plugs in the node's
// command client and the chunk waiter map (node_network.hpp); tests plug in peers they
// control. Calls come from many fetches at once, from any thread of the run-time; bytes come
// back unverified.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel::streaming {

class ChunkNetwork {
 public:
  virtual ~ChunkNetwork() = default;

  virtual boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id) = 0;
  // One provider over the chunk protocol with up to `attempts` attempts.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(libp2p::PeerId peer, std::string chunk_id,
                                                                      std::uint32_t attempts) = 0;
  // One gossip request, waiting up to `wait`. A wait that ends without an answer fails with
  // code Errc::timeout, a waiter dropped without a value with Errc::closed; any other error
  // (a publish failure, the responder's answer) is passed on unchanged.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(std::string chunk_id,
                                                                          std::chrono::milliseconds wait) = 0;
};

}  // namespace vorsel::streaming
