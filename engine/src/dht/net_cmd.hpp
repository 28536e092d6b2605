#pragma once
// The commands that travel from DhtClient copies to the node's event loop, each with the
// sending end of its one-shot reply.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "engine/src/dht/oneshot.hpp"
#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {
namespace net_cmd {

struct PutRecord {
  std::string key;
  libp2p::Bytes value;
  OneshotSender<Result<void>> reply;
};
struct GetRecord {
  std::string key;
  OneshotSender<Result<std::optional<libp2p::Bytes>>> reply;
};
struct Publish {
  std::string topic;
  libp2p::Bytes data;
  OneshotSender<Result<void>> reply;
};
struct RequestChunk {
  ChunkRequest request;
  libp2p::PeerId peer;
  OneshotSender<Result<libp2p::Bytes>> reply;
};
struct StartProviding {
  std::string chunk_id;
  OneshotSender<Result<void>> reply;
};
struct GetProviders {
  std::string chunk_id;
  OneshotSender<Result<std::vector<libp2p::PeerId>>> reply;
};
struct EnsureConnected {
  libp2p::PeerId peer;
  OneshotSender<Result<void>> reply;
};
struct WaitForIdentify {
  libp2p::PeerId peer;
  OneshotSender<Result<void>> reply;
};
struct CountConnectedPeers {
  OneshotSender<Result<std::size_t>> reply;
};

}  // namespace net_cmd

using NetCmd = std::variant<net_cmd::PutRecord, net_cmd::GetRecord, net_cmd::Publish, net_cmd::RequestChunk,
                            net_cmd::StartProviding, net_cmd::GetProviders, net_cmd::EnsureConnected,
                            net_cmd::WaitForIdentify, net_cmd::CountConnectedPeers>;

// The provider-record key of a chunk: "chunk:" and the id, as bytes.
inline libp2p::Bytes provider_key(std::string_view chunk_id) {
  std::string k = "chunk:";
  k += chunk_id;
  return libp2p::Bytes(k.begin(), k.end());
}

}  // namespace vorsel
