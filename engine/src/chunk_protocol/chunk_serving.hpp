#pragma once
// Answering other peers' chunk requests from the content store's chunks folder. Runs on
// the node's event loop; every answer is built from what is on disk at that moment.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/request_response/failure.hpp"

namespace vorsel {

// A response that could not be delivered is logged with this many data bytes at most, so
// that one peer cannot make us write megabytes into the log.
inline constexpr std::size_t kLoggedResponseDataBytes = 32;

// The answer for `request` from `peer`: found with the file's bytes, or not found with
// "no chunks directory", "chunk not found" (also for any id that is not 64 hex digits, without
// touching the disk) or "read error: {os text}". Writes the request line and the outcome's
// line to vorsel_engine::dht.
ChunkResponse serve_chunk_request(const std::optional<std::filesystem::path>& chunks_dir,
                                  const libp2p::PeerId& peer, const ChunkRequest& request);

// Serves an inbound request of the chunk member and hands the answer to it; an answer the
// member refuses (the requester's stream is gone) is logged and dropped.
void answer_chunk_request(ChunkBehaviour& behaviour, ChunkInboundRequest& request,
                          const std::optional<std::filesystem::path>& chunks_dir);

// The log lines of the member's other two inbound events, and of a refused answer.
void log_chunk_response_sent(const libp2p::PeerId& peer);
void log_inbound_chunk_failure(const libp2p::PeerId& peer, const libp2p::request_response::InboundFailure& failure);
void log_chunk_response_not_sent(const libp2p::PeerId& peer, const ChunkResponse& response);

}  // namespace vorsel
