#pragma once
// The engine task that reads every received gossip message from the node's message queue
// and acts on it: answers chunk requests from the local store, hands chunk answers
// addressed to this node to the chunk waiters, indexes announced files and logs peers
// joining and leaving. It ends, without a log line, when the queue closes.
//
// Spawned once by the engine's start, detached, on the engine's run-time:
//   co_spawn(runtime, gossip_receive_loop(peer_id, data_dir / "chunks", client,
//                                         handle.pubsub_rx, with_state), detached);
// `with_state` is the façade's view of its state record (engine_state_view.hpp); the loop
// takes it only briefly: to fetch the chunk waiter map, and around index_add for a file
// announcement (into data_dir / "index").

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/dht/dht_types.hpp"
#include "engine/src/lib/gossip/engine_state_view.hpp"

namespace vorsel {

struct GossipLoopConfig {
  // Announced titles beyond this are not indexed: a peer must not make us write huge files.
  std::size_t max_title_bytes = 1024;
};

boost::asio::awaitable<void> gossip_receive_loop(std::string own_peer_id, std::filesystem::path chunks_dir,
                                                 DhtClient client, std::shared_ptr<PubsubChannel> messages,
                                                 WithEngineState with_state, GossipLoopConfig config = {});

}  // namespace vorsel
