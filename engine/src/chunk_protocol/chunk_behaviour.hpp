#pragma once
// The node's `chunk` member: request-response over ChunkCodec on "/vorsel/chunk/1.0.0",
// asking and answering, 90 s per exchange, at most 100 streams at once, and a byte budget for
// the answers still being written.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/src/chunk_protocol/chunk_codec.hpp"
#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "libp2p/protocols/request_response/request_response_behaviour.hpp"

namespace vorsel {

inline constexpr std::string_view kChunkProtocolId = "/vorsel/chunk/1.0.0";

using ChunkBehaviour = libp2p::request_response::Behaviour<ChunkRequest, ChunkResponse>;
using ChunkBehaviourPtr = std::shared_ptr<ChunkBehaviour>;
using ChunkEvent = ChunkBehaviour::EventType;
using ChunkInboundRequest = libp2p::request_response::InboundRequest<ChunkRequest, ChunkResponse>;
using ChunkResponseReceived = libp2p::request_response::ResponseReceived<ChunkResponse>;

// The frame of an answer carrying a whole chunk: the 4 length bytes and the CBOR map around
// the data (25 bytes for data of 65,536 bytes or more) around 262,144 bytes of chunk.
inline constexpr std::size_t kFullChunkAnswerFrameBytes = 4 + 25 + 262'144;

// What a request refused by the inbound budget is answered. The text names a transient cause
// ("connection" is one of the retry words), so a requester retries after its back-off rather
// than giving up on this peer as it would for "chunk not found" or a reset stream.
inline constexpr std::string_view kChunkBusyError = "busy: no room for another chunk response on this connection";
ChunkResponse chunk_busy_response();

struct ChunkBehaviourConfig {
  std::chrono::milliseconds request_timeout{90'000};
  std::size_t max_concurrent_streams = 100;
  // An answer the requester takes no byte of for this long is reset and its budget given
  // back, so a peer that asks and never reads holds its share for seconds, not the time-out.
  std::chrono::milliseconds response_stall_timeout{10'000};
  // Answers under way at once on one connection; its further requests wait their turn
  // unread. 16 is what an honest download or stream asks of one provider at once, so an
  // honest requester does not wait; a peer that asks and never reads makes us read and send
  // 16 chunks, not the 31 its byte budget holds, and its waiting requests stay out of the
  // node's event queue until answers of its own end.
  std::size_t max_answers_per_connection = 16;
  // A fresh connection may have all 16 answers under way, so an honest requester's first
  // chunks come as fast as the rest; each answer its peer leaves unread allows one less (one
  // at least), each it takes one more again: a peer that asks and drops its answers soon has
  // one chunk read at a time.
  std::size_t first_answers_per_connection = 16;
  ChunkCodecConfig codec;
  // Every accepted request holds a whole answer frame until it is written. 8 MiB per
  // connection is 31 answers at once, ten times what an honest peer asks in parallel (three
  // read-ahead fetches per stream, one download) and enough to keep a fast link busy; 64 MiB
  // in total keeps a node's answer memory at that, whatever the number of peers.
  libp2p::request_response::InboundBudgetLimits inbound_budget{
      .bytes_per_exchange = kFullChunkAnswerFrameBytes,
      .max_bytes_per_connection = 8 * 1024 * 1024,
      .max_bytes_total = 64 * 1024 * 1024,
  };
  // A peer that asks for chunks and drops the answers unread makes us read and send them for
  // nothing: past a burst of 32 such answers, four a second, its requests are answered busy
  // without a chunk read. Answers still being written count against it too (16 at most, see
  // above), so one that asks and reads nothing has 32 chunks read for it, not 48. A player
  // that seeks drops its few read-ahead fetches at a time.
  std::optional<libp2p::RateLimit> abandoned_responses = libp2p::RateLimit{.per_second = 4, .burst = 32};
  // The same allowance for all connections from one IP together, kept for five minutes after
  // the last of them closes: reconnecting does not buy a fresh burst.
  libp2p::IpTableLimits abandoned_response_ips;
};

libp2p::request_response::RequestResponseConfig chunk_request_response_config(const ChunkBehaviourConfig& config = {});

ChunkBehaviourPtr create_chunk_behaviour();
ChunkBehaviourPtr create_chunk_behaviour(const ChunkBehaviourConfig& config);

}  // namespace vorsel
