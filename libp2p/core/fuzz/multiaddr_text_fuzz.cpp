#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  auto ma = Multiaddr::parse(as_string(BytesView(data, size)));
  if (!ma) return 0;
  // The printed form is canonical: it parses back to the same address and prints the same.
  const std::string text = ma->to_string();
  auto again = Multiaddr::parse(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ma);
  FUZZ_CHECK(again->to_string() == text);
  auto from_bin = Multiaddr::from_bytes(ma->to_bytes());
  FUZZ_CHECK(from_bin.has_value());
  FUZZ_CHECK(*from_bin == *ma);
  (void)ma->last_peer_id();
  (void)ma->tcp_endpoint();
  return 0;
}
