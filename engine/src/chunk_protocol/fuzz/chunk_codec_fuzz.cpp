// Chunk protocol bodies from the network: the decoders must refuse or accept without
// crashing, and whatever they accept must survive a write and a second read unchanged. A
// response read by taking its body's buffer over reads as the one read from a view.
// The first byte chooses the message (even: request, odd: response); the rest is the body.

#include <cstddef>
#include <cstdint>

#include "engine/src/chunk_protocol/chunk_codec.hpp"
#include "libp2p/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const libp2p::BytesView body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto request = vorsel::decode_chunk_request(body);
    if (!request) return 0;
    auto written = vorsel::encode_chunk_request(*request);
    FUZZ_CHECK(written);  // accepted text is valid UTF-8, so it can be written
    auto again = vorsel::decode_chunk_request(*written);
    FUZZ_CHECK(again && *again == *request);
  } else {
    auto response = vorsel::decode_chunk_response(body);
    auto owned = vorsel::decode_chunk_response(libp2p::Bytes(body.begin(), body.end()));
    FUZZ_CHECK(response.has_value() == owned.has_value());
    if (!response) return 0;
    FUZZ_CHECK(*owned == *response);
    auto written = vorsel::encode_chunk_response(*response);
    FUZZ_CHECK(written);
    auto again = vorsel::decode_chunk_response(*written);
    FUZZ_CHECK(again && *again == *response);
    (void)vorsel::chunk_response_debug(*response, 32);
  }
  return 0;
}
