#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  const BytesView in(data, size);
  if (auto pub = PublicKey::decode(in)) {
    auto again = PublicKey::decode(pub->encode());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *pub);
    // Drives the DER and point parsers with hostile key bytes; the result does not matter.
    static const uint8_t kMsg[] = {'m'};
    const BytesView sig = in.subspan(in.size() / 2);
    (void)verify_signature(*pub, kMsg, sig);
  }
  if (auto priv = PrivateKey::decode(in)) {
    auto again = PrivateKey::decode(priv->encode());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == priv->type && again->data == priv->data);
  }
  return 0;
}
