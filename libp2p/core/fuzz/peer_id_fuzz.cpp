/*
 * Parses the input as a binary peer id and again as text, and checks that each accepted id
 * survives conversion to its other forms.
 */
#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/peer_id.hpp"

namespace {
void check_round_trips(const libp2p::PeerId& id) {
  using libp2p::PeerId;
  auto from_b58 = PeerId::from_string(id.to_string());
  FUZZ_CHECK(from_b58.has_value());
  FUZZ_CHECK(*from_b58 == id);
  auto from_cid = PeerId::from_string(id.to_cid_string());
  FUZZ_CHECK(from_cid.has_value());
  FUZZ_CHECK(*from_cid == id);
  if (auto key = id.extract_public_key()) FUZZ_CHECK(id.matches(*key));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  const BytesView in(data, size);
  if (auto id = PeerId::from_bytes(in)) {
    // Accepted binary input must be kept byte for byte.
    FUZZ_CHECK(std::equal(id->bytes().begin(), id->bytes().end(), in.begin(), in.end()));
    check_round_trips(*id);
  }
  // Only the parsed id is compared here, not its spelling, since both base58 and CID text are
  // read.
  if (auto id = PeerId::from_string(as_string(in))) {
    auto again = PeerId::from_bytes(id->bytes());
    FUZZ_CHECK(again.has_value());
    check_round_trips(*id);
  }
  return 0;
}
