#include "libp2p/muxer/yamux/byte_ring.hpp"

#include <gtest/gtest.h>

namespace libp2p::yamux {
namespace {

// Writes and reads of uneven sizes, so the contents wrap and the ring grows while wrapped.
TEST(ByteRingTest, KeepsOrderAcrossWrapAndGrowth) {
  ByteRing ring;
  size_t next_in = 0, next_out = 0;
  auto put = [&](size_t n) {
    auto [a, b] = ring.prepare(n);
    ASSERT_EQ(a.size() + b.size(), n);
    for (auto& x : a) x = static_cast<uint8_t>(next_in++);
    for (auto& x : b) x = static_cast<uint8_t>(next_in++);
    ring.commit(n);
  };
  auto take = [&](size_t n) {
    Bytes out(n);
    size_t got = ring.read(out);
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(next_out++));
  };
  for (size_t step : {1000u, 3000u, 4095u, 7u, 10000u, 65536u}) {
    put(step);
    take(step / 2 + 1);
    put(step * 2);
    take(step);
  }
  take(ring.size());
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(next_in, next_out);
  Bytes four(4);
  EXPECT_EQ(ring.read(four), 0u);
}

// An idle stream gives its buffer back; a ring with contents keeps them.
TEST(ByteRingTest, ReleaseFreesOnlyAnEmptyRing) {
  ByteRing ring;
  auto [a, b] = ring.prepare(5000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(a.size() + i);
  ring.commit(5000);
  ring.release();
  EXPECT_EQ(ring.size(), 5000u);
  Bytes out(5000);
  ASSERT_EQ(ring.read(out), 5000u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i));
  ring.release();
  EXPECT_EQ(ring.capacity(), 0u);
  auto [c, d] = ring.prepare(3);
  EXPECT_EQ(c.size() + d.size(), 3u);
  ring.commit(3);
  EXPECT_EQ(ring.size(), 3u);
}

}  // namespace
}  // namespace libp2p::yamux
