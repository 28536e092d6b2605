#pragma once
// What the streaming server asks of the network. The engine plugs in the node's command
// client and the chunk waiter map (DhtStreamingNetwork); tests plug in peers they control.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel::streaming {

class StreamingNetwork {
 public:
  virtual ~StreamingNetwork() = default;

  // A record of the distributed hash table; nullopt when there is none.
  virtual boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> get_record(std::string key) = 0;
  virtual boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(
      std::string chunk_id) = 0;
  // One provider over the chunk protocol with up to `attempts` attempts; bytes unverified.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> request_chunk(libp2p::PeerId peer,
                                                                      std::string chunk_id,
                                                                      std::uint32_t attempts) = 0;
  // One gossip request, waiting up to `wait`; bytes unverified. A wait that ends without an
  // answer fails with code Errc::timeout, a waiter dropped without a value with Errc::closed;
  // any other error (a publish failure, the responder's answer) is passed on unchanged.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> fetch_over_gossip(
      std::string chunk_id, std::chrono::milliseconds wait) = 0;
};

}  // namespace vorsel::streaming
