/*
 * Checks the length-prefixed framing against an in-memory stream: four big-endian length bytes,
 * then the body. The read tests feed hand-built bytes and look at both the result and how much was
 * consumed. The write tests inspect the bytes and the separate writes that reached the stream.
 */
#include "libp2p/protocols/request_response/frame.hpp"

#include <gtest/gtest.h>

#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/testing/run_sync.hpp"

namespace libp2p::request_response {
namespace {

using test::MemoryStream;
using test::run_sync;

// The announced length and the real body size are independent, so a frame can claim more than it
// carries.
Bytes frame_of(uint32_t announced, size_t body_bytes) {
  Bytes out = {static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
               static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
  out.resize(4 + body_bytes, 0x61);
  return out;
}

TEST(Frame, ReadsUpToTheLimitAndRefusesBeyondFromTheLengthAlone) {
  struct Case {
    uint32_t announced;
    size_t present;
    size_t limit;
    const char* error;  // nullptr: read succeeds
    // Counts the four length bytes too. A refused frame stops at 4, its body untouched; announcing
    // 10 with 9 present consumes 4 + 9 = 13 before the end is noticed.
    size_t consumed;
  } cases[] = {
      {256, 256, 256, nullptr, 260},
      {0, 0, 256, nullptr, 4},
      {257, 257, 256, "Custom { kind: InvalidData, error: \"request too large: 257 > 256\" }", 4},
      {0xffffffff, 0, 256, "Custom { kind: InvalidData, error: \"request too large: 4294967295 > 256\" }", 4},
      {10, 9, 256, "Kind(UnexpectedEof)", 13},
  };
  for (const auto& c : cases) {
    MemoryStream s(frame_of(c.announced, c.present));
    auto r = run_sync(read_frame(s, c.limit, "request"));
    if (c.error) {
      ASSERT_FALSE(r) << c.announced;
      EXPECT_EQ(r.error().debug(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->size(), c.announced);
    }
    EXPECT_EQ(s.consumed(), c.consumed) << c.announced;
  }
}

TEST(Frame, StreamEndingInsideTheLengthIsUnexpectedEof) {
  // Only two of the four length bytes arrive.
  MemoryStream s(Bytes{0, 0});
  auto r = run_sync(read_frame(s, 10, "response"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Kind(UnexpectedEof)");
}

TEST(Frame, WritesBigEndianLengthThenBodyAndReadsItBack) {
  MemoryStream out;
  Bytes body(300, 0x7f);
  ASSERT_TRUE(run_sync(write_frame(out, body)));
  ASSERT_EQ(out.written().size(), 304u);
  // 300 is 0x012c, hence 0, 0, 1, 0x2c.
  EXPECT_EQ(Bytes(out.written().begin(), out.written().begin() + 4), (Bytes{0, 0, 1, 0x2c}));
  EXPECT_FALSE(out.write_closed());  // the codec never closes

  MemoryStream in(out.written());
  // The limit equals the body size, which is still accepted.
  auto r = run_sync(read_frame(in, 300, "response"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body);
}

TEST(Frame, PartsMakeOneFrameAndLargePartsAreWrittenFromTheirOwnBuffers) {
  const Bytes head = {0xa3, 0x01, 0x02};
  const Bytes payload(200'000, 0x5a);
  const Bytes tail = {0x09, 0x08};
  const BytesView parts[] = {head, payload, tail};
  MemoryStream out;
  ASSERT_TRUE(run_sync(write_frame(out, parts)));

  // The same bytes joined into one body must give an identical frame, so a reader cannot tell how
  // the sender split them.
  Bytes body = head;
  body.insert(body.end(), payload.begin(), payload.end());
  body.insert(body.end(), tail.begin(), tail.end());
  MemoryStream whole;
  ASSERT_TRUE(run_sync(write_frame(whole, body)));
  EXPECT_EQ(out.written(), whole.written());

  // The length with the small head, the payload in place, then the small tail.
  ASSERT_EQ(out.writes().size(), 3u);
  EXPECT_EQ(out.writes()[0].size(), 4 + head.size());
  // Equal pointers, not just equal bytes, show that the large part was not copied into another
  // buffer first.
  EXPECT_EQ(out.writes()[1].data(), payload.data());
  EXPECT_EQ(out.writes()[1].size(), payload.size());
  EXPECT_EQ(out.writes()[2].size(), tail.size());

  // No parts at all still make a valid frame: a zero length and no body.
  MemoryStream empty;
  ASSERT_TRUE(run_sync(write_frame(empty, std::span<const BytesView>{})));
  EXPECT_EQ(empty.written(), (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace libp2p::request_response
