/*
 * Builds the chunk protocol's request-response behaviour from one ChunkBehaviourConfig. The codec
 * limits go to the ChunkCodec, the rest is copied into the library's configuration, and the
 * ready-made busy response is handed over with them.
 */
#include "engine/src/chunk_protocol/chunk_behaviour.hpp"

namespace vorsel {

libp2p::request_response::RequestResponseConfig chunk_request_response_config(const ChunkBehaviourConfig& config) {
  libp2p::request_response::RequestResponseConfig c;
  libp2p::request_response::ProtocolConfig protocol;
  protocol.id = std::string(kChunkProtocolId);
  // Full support lets a node both send requests and answer them under the same protocol id.
  protocol.support = libp2p::request_response::ProtocolSupport::Full;
  c.protocols.push_back(std::move(protocol));
  c.request_timeout = config.request_timeout;
  c.max_concurrent_streams = config.max_concurrent_streams;
  c.response_stall_timeout = config.response_stall_timeout;
  c.max_answers_per_connection = config.max_answers_per_connection;
  c.first_answers_per_connection = config.first_answers_per_connection;
  c.inbound_budget = config.inbound_budget;
  c.abandoned_responses = config.abandoned_responses;
  c.abandoned_response_ips = config.abandoned_response_ips;
  return c;
}

ChunkResponse chunk_busy_response() {
  ChunkResponse r;
  r.found = false;
  // Requesters compare the whole text with kChunkBusyError, so any addition here would turn a busy
  // answer into an ordinary failure.
  r.error = std::string(kChunkBusyError);
  return r;
}

ChunkBehaviourPtr create_chunk_behaviour() { return create_chunk_behaviour(ChunkBehaviourConfig{}); }

ChunkBehaviourPtr create_chunk_behaviour(const ChunkBehaviourConfig& config) {
  return std::make_shared<ChunkBehaviour>(std::make_shared<ChunkCodec>(config.codec),
                                          chunk_request_response_config(config), chunk_busy_response());
}

}  // namespace vorsel
