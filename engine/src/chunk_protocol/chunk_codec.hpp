#pragma once
// The chunk protocol on the wire: each body is one CBOR map in a 4-byte big-endian length
// frame. Written bodies are always the canonical maps; the reader also takes the other
// forms a generic CBOR encoder may produce (array form, indefinite lengths, integer or
// byte-string keys, tags, unknown keys) and refuses everything else with a decode error.

#include <cstddef>
#include <limits>
#include <string>

#include "engine/src/chunk_protocol/chunk_messages.hpp"
#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/protocols/request_response/codec.hpp"

namespace vorsel {

struct ChunkCodecConfig {
  // Announced body lengths above these are refused before anything is allocated.
  std::size_t max_request_body = 256;
  std::size_t max_response_body = 307'200;
};

// Bodies without the frame. Encoding fails only for text that is not valid UTF-8.
Result<libp2p::Bytes> encode_chunk_request(const ChunkRequest& request);
Result<libp2p::Bytes> encode_chunk_response(const ChunkResponse& response);
// The response body without its data bytes: what comes before them and what comes after,
// so that a writer sends the data from the response's own buffer.
struct ChunkResponseEnvelope {
  libp2p::Bytes head;
  libp2p::Bytes tail;
};
Result<ChunkResponseEnvelope> encode_chunk_response_envelope(const ChunkResponse& response);
Result<ChunkRequest> decode_chunk_request(libp2p::BytesView body);
Result<ChunkResponse> decode_chunk_response(libp2p::BytesView body);
// The same, taking the body's buffer over as the answer's data where it can (no copy of the
// chunk).
Result<ChunkResponse> decode_chunk_response(libp2p::Bytes&& body);

// The text form used in log lines:
//   ChunkResponse { found: true, data: [97, 98, 99], error: None }
// With more than `max_data_bytes` bytes only that many are listed, then the total count:
//   ChunkResponse { found: true, data: [1, 2, ...] (262144 bytes), error: None }
std::string chunk_response_debug(const ChunkResponse& response,
                                 std::size_t max_data_bytes = std::numeric_limits<std::size_t>::max());

// Stateless; one instance serves every stream. Failures: "request too large: {len} > 256",
// "response too large: {len} > 307200", "CBOR decode error: {e}", "CBOR encode error: {e}"
// (all Custom InvalidData), or the stream's own failure (Kind(UnexpectedEof) when it ends
// inside a frame). A response's data goes on the wire from its own buffer, never copied
// into an encoded body.
class ChunkCodec final : public libp2p::request_response::Codec<ChunkRequest, ChunkResponse> {
 public:
  explicit ChunkCodec(ChunkCodecConfig config = {}) : config_(config) {}

  libp2p::awaitable<libp2p::request_response::IoResult<ChunkRequest>> read_request(
      const std::string& protocol, libp2p::ByteStream& s) override;
  libp2p::awaitable<libp2p::request_response::IoResult<ChunkResponse>> read_response(
      const std::string& protocol, libp2p::ByteStream& s) override;
  libp2p::awaitable<libp2p::request_response::IoResult<void>> write_request(
      const std::string& protocol, libp2p::ByteStream& s, ChunkRequest request) override;
  libp2p::awaitable<libp2p::request_response::IoResult<void>> write_response(
      const std::string& protocol, libp2p::ByteStream& s, ChunkResponse response) override;

 private:
  ChunkCodecConfig config_;
};

}  // namespace vorsel
