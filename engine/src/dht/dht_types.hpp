#pragma once
// What the node's start takes and hands back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/privacy_mode.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/protocols/gossipsub/validation_report.hpp"

namespace vorsel {

// Rendezvous discovery at every seed, this often.
inline constexpr std::chrono::seconds kDiscoveryInterval{10};

struct DhtConfig {
  std::vector<std::string> bootstrap_addrs;
  std::optional<std::string> storage_dir;
  std::uint16_t listen_port = 0;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  std::optional<std::uint16_t> tor_socks_port;
};

// One received gossip message; `source` is its author (the signer), not the relaying neighbour.
// `validation` takes the receiver's verdict: the node forwards the message to other peers
// only once it is accepted (dropping the message unreported counts as Ignore).
struct PubsubMsg {
  std::optional<std::string> source;
  std::string topic;
  libp2p::Bytes data;
  libp2p::gossipsub::ValidationReport validation;
};

// Capacity 256; the event loop never waits for room (a full queue drops the message).
using PubsubChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PubsubMsg)>;

struct DhtHandle {
  std::vector<std::string> listen_addrs;  // ["/ip4/0.0.0.0/tcp/<configured port>"]
  DhtClient client;
  std::string peer_id;
  std::shared_ptr<PubsubChannel> pubsub_rx;  // null when not handed over
  bool tor_connected = false;
};

}  // namespace vorsel
