#pragma once
// The node's `chunk` member: request-response over ChunkCodec on "/vorsel/chunk/1.0.0",
// asking and answering, 90 s per exchange, at most 100 streams at once.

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

struct ChunkBehaviourConfig {
  std::chrono::milliseconds request_timeout{90'000};
  std::size_t max_concurrent_streams = 100;
  ChunkCodecConfig codec;
};

libp2p::request_response::RequestResponseConfig chunk_request_response_config(const ChunkBehaviourConfig& config = {});

ChunkBehaviourPtr create_chunk_behaviour();
ChunkBehaviourPtr create_chunk_behaviour(const ChunkBehaviourConfig& config);

}  // namespace vorsel
