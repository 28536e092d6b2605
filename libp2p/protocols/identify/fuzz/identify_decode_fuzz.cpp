// Feeds arbitrary bytes to the identify decoder. Whatever decodes with a key must survive
// an encode/decode round trip unchanged.
#include <cstdlib>

#include "libp2p/protocols/identify/identify_codec.hpp"

using namespace libp2p;
using namespace libp2p::identify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 64 * 1024;
  auto msg = decode_identify(BytesView(data, size), kLimit);
  if (!msg || !msg->public_key) return 0;
  auto peer = PeerId::from_public_key(*msg->public_key);
  auto info = to_identify_info(std::move(*msg), peer);
  if (!info) std::abort();  // the key is the peer's own by construction
  auto again = decode_identify(encode_identify(*info), kLimit);
  if (!again) std::abort();
  auto info2 = to_identify_info(std::move(*again), peer);
  if (!info2 || *info2 != *info) std::abort();
  return 0;
}
