#pragma once
// What the streaming server asks of the network: the chunk road's calls and the records of
// the distributed hash table.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/streaming/chunk_network.hpp"

namespace vorsel::streaming {

class StreamingNetwork : public ChunkNetwork {
 public:
  // A record of the distributed hash table; nullopt when there is none.
  virtual boost::asio::awaitable<Result<std::optional<libp2p::Bytes>>> get_record(std::string key) = 0;
};

}  // namespace vorsel::streaming
