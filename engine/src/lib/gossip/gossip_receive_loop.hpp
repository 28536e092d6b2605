#pragma once
// The engine task that reads every received gossip message from the node's message queue
// and acts on it: answers chunk requests from the local store, hands chunk answers
// addressed to this node to the chunk waiters, indexes announced files and logs peers
// joining and leaving. It ends, without a log line, when the queue closes.
//
// It is also the node's judge of what gossip passes on: each message's verdict goes back
// through its ValidationReport. A message that cannot be read, a chunk request whose signed
// author is not its requester, a file announcement the index would not take, and a chunk
// answer that is not well formed (a positive answer's bytes must have the chunk's digest)
// are rejected. A chunk request over the requester's limits (ChunkRequestLimiter) is
// neither answered nor passed on; a chunk answer is passed on only while its request, seen
// here, is open (the first good answer closes it), and an answer addressed to this node
// is delivered here and goes no further (rejected all the same when its shape is wrong: a
// negative one with data or an over-long reason, a positive one without data).
//
// Spawned once by the engine's start, detached, on the engine's run-time:
//   co_spawn(runtime, gossip_receive_loop(peer_id, data_dir / "chunks", client,
//                                         handle.pubsub_rx, with_state), detached);
// `with_state` is the façade's view of its state record (engine_state_view.hpp); the loop
// takes it only briefly: to fetch the chunk waiter map, and (from the indexing task of
// FileIndexQueue) to read the data directory whose "index" folder gets announced files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/dht/dht_types.hpp"
#include "engine/src/lib/gossip/announcement_rules.hpp"
#include "engine/src/lib/gossip/chunk_request_limiter.hpp"
#include "engine/src/lib/gossip/engine_state_view.hpp"
#include "engine/src/lib/log_throttle.hpp"

namespace vorsel {

struct GossipLoopConfig {
  // Announced titles beyond this are not indexed: a peer must not make us write huge files.
  std::size_t max_title_bytes = kMaxAnnouncedTitleBytes;
  // The reason of a negative chunk answer passed on, at most.
  std::size_t max_answer_error_bytes = 1024;
  ChunkRequestLimits chunk_requests;
  // How long answers to a chunk request seen here are passed on (the longest wait of a
  // fetch), and how many such requests are remembered.
  std::chrono::milliseconds answer_window{30'000};
  std::size_t max_open_requests = 4096;
  // Announced files waiting for the index.
  std::size_t index_queue = 256;
  // The WARN for a dropped file announcement.
  log::ThrottleLimits dropped_entry_log;
};

boost::asio::awaitable<void> gossip_receive_loop(std::string own_peer_id, std::filesystem::path chunks_dir,
                                                 DhtClient client, std::shared_ptr<PubsubChannel> messages,
                                                 WithEngineState with_state, GossipLoopConfig config = {});

}  // namespace vorsel
