#include "libp2p/testing/fuzz_check.hpp"
#include "libp2p/core/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  const BytesView in(data, size);
  for (size_t bound = 1; bound <= varint::kMaxBytes + 1; bound += 4) {
    auto d = varint::decode(in, bound);
    if (!d) continue;
    // Minimal encoding is required, so a decoded value re-encodes to exactly what was read.
    FUZZ_CHECK(d->size <= bound && d->size <= varint::kMaxBytes);
    const Bytes again = varint::encode(d->value);
    FUZZ_CHECK(again.size() == d->size);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()));
  }
  return 0;
}
