// Feeds arbitrary bytes to the AutoNAT message decoder. Whatever decodes must survive an
// encode/decode round trip unchanged.
#include <cstdlib>

#include "libp2p/protocols/autonat/autonat_config.hpp"
#include "libp2p/protocols/autonat/autonat_message.hpp"

using namespace libp2p;
using namespace libp2p::autonat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode_message(BytesView(data, size), kMaxMessageSize);
  if (!msg) return 0;
  auto again = decode_message(encode_message(*msg), kMaxMessageSize);
  if (!again || *again != *msg) std::abort();
  return 0;
}
