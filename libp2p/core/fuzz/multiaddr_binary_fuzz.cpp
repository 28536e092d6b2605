#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  const BytesView in(data, size);
  auto ma = Multiaddr::from_bytes(in);
  if (!ma) return 0;
  // The binary form has one encoding per address, so accepted bytes come back unchanged.
  const Bytes bin = ma->to_bytes();
  FUZZ_CHECK(std::equal(bin.begin(), bin.end(), in.begin(), in.end()));
  auto from_text = Multiaddr::parse(ma->to_string());
  FUZZ_CHECK(from_text.has_value());
  FUZZ_CHECK(*from_text == *ma);
  (void)ma->last_peer_id();
  (void)ma->tcp_endpoint();
  return 0;
}
