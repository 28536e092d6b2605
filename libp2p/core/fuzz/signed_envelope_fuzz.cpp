/*
 * Decodes the input as a signed envelope and its payload as a peer record, and checks that both
 * come back equal after encoding.
 */
#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/peer_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  const BytesView in(data, size);
  if (auto env = SignedEnvelope::decode(in)) {
    // Compares fields, not bytes, so the input may differ from what encode writes.
    auto again = SignedEnvelope::decode(env->encode());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->public_key == env->public_key);
    FUZZ_CHECK(again->payload_type == env->payload_type);
    FUZZ_CHECK(again->payload == env->payload);
    FUZZ_CHECK(again->signature == env->signature);
    (void)env->open(kPeerRecordDomain, kPeerRecordPayloadType);
    // Runs whatever open returned, so record parsing is exercised without a valid signature.
    if (auto rec = PeerRecord::decode(env->payload)) {
      auto round = PeerRecord::decode(rec->encode());
      FUZZ_CHECK(round.has_value());
      FUZZ_CHECK(round->peer_id == rec->peer_id && round->seq == rec->seq && round->addresses == rec->addresses);
    }
  }
  if (auto rec = PeerRecord::open(in)) FUZZ_CHECK(rec->addresses.size() <= kMaxPeerRecordAddresses);
  return 0;
}
