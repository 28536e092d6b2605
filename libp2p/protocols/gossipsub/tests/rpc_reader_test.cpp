#include "libp2p/protocols/gossipsub/rpc_reader.hpp"

#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/testing/run_sync.hpp"

namespace libp2p::gossipsub {
namespace {

using test::MemoryStream;
using test::run_sync;

constexpr size_t kMax = 2 * 1024 * 1024;

// Counts reads, so a test can tell how often the reader went down to the stream.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(Bytes input, size_t chunk = SIZE_MAX) : inner_(std::move(input), chunk) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    ++reads;
    co_return co_await inner_.read_some(buf);
  }
  awaitable<Result<void>> write_all(BytesView data) override { co_return co_await inner_.write_all(data); }
  awaitable<Result<void>> close_write() override { co_return co_await inner_.close_write(); }
  void reset() override { inner_.reset(); }
  size_t consumed() const { return inner_.consumed(); }
  size_t reads = 0;

 private:
  MemoryStream inner_;
};

pb::RPC rpc_with(const std::string& data) {
  pb::RPC rpc;
  auto* m = rpc.add_publish();
  m->set_topic("t");
  m->set_data(data);
  return rpc;
}

void append_frame(Bytes& out, BytesView body) {
  varint::append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Every RPC the reader hands out until the stream ends, and the error that ended it.
std::pair<std::vector<std::string>, Errc> read_all(ByteStream& s, size_t max = kMax) {
  RpcReader reader(s, max);
  std::vector<std::string> datas;
  for (;;) {
    auto batch = run_sync(reader.read_batch());
    if (!batch) return {datas, batch.error().code()};
    EXPECT_FALSE(batch->empty());
    for (auto& rpc : *batch) datas.push_back(rpc.publish_size() ? rpc.publish(0).data() : std::string());
  }
}

TEST(RpcReader, FramesThatArriveTogetherCostOneRead) {
  const size_t count = RpcReader::kMaxBatch * 2 + 5;
  Bytes wire;
  for (size_t i = 0; i < count; ++i) {
    std::string data = "m";
    data += std::to_string(i);
    append_frame(wire, encode_rpc(rpc_with(data)));
  }
  CountingStream s(wire);
  RpcReader reader(s, kMax);
  std::vector<size_t> sizes;
  size_t next = 0;
  while (next < count) {
    auto batch = run_sync(reader.read_batch());
    ASSERT_TRUE(batch) << batch.error().full();
    sizes.push_back(batch->size());
    for (auto& rpc : *batch) {
      std::string want = "m";
      want += std::to_string(next++);
      EXPECT_EQ(rpc.publish(0).data(), want);
    }
  }
  // In batches of at most kMaxBatch, but all from the one read.
  EXPECT_EQ(sizes, (std::vector<size_t>{RpcReader::kMaxBatch, RpcReader::kMaxBatch, 5}));
  EXPECT_EQ(s.reads, 1u);
}

TEST(RpcReader, FramesSplitAnywhereComeOutWholeAndInOrder) {
  // Small frames around ones larger than a read chunk, an empty RPC among them; the
  // stream hands out a few bytes at a time or everything at once.
  std::vector<std::string> datas = {"a", std::string(RpcReader::kReadChunk * 3 + 17, 'x'), "", "b",
                                    std::string(RpcReader::kReadChunk - 3, 'y'), "c"};
  Bytes wire;
  for (auto& d : datas) append_frame(wire, encode_rpc(rpc_with(d)));
  append_frame(wire, {});  // an RPC with nothing in it is still one
  datas.emplace_back();
  for (size_t chunk :
       {size_t{1}, size_t{7}, RpcReader::kIdleRead + 1, size_t{4099}, RpcReader::kReadChunk + 1, SIZE_MAX}) {
    MemoryStream s(wire, chunk);
    auto [got, end] = read_all(s);
    EXPECT_EQ(got, datas) << "chunk " << chunk;
    EXPECT_EQ(end, Errc::eof) << "chunk " << chunk;
  }
}

TEST(RpcReader, HostileFramesAreErrorValues) {
  Bytes good;
  append_frame(good, encode_rpc(rpc_with("ok")));
  struct Case {
    const char* name;
    Bytes tail;
    size_t max;
    Errc want;
  };
  Bytes too_long = varint::encode(1025);
  too_long.push_back(0x0a);
  Bytes cut;
  append_frame(cut, encode_rpc(rpc_with("cut short")));
  cut.resize(cut.size() - 3);
  const std::vector<Case> cases = {
      {"length over the bound", too_long, 1024, Errc::frame_too_large},
      {"length near 2^63", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, kMax, Errc::frame_too_large},
      {"varint longer than 9 bytes", Bytes(10, 0x80), kMax, Errc::protocol_violation},
      {"body that is not an RPC", {0x02, 0x0f, 0x00}, kMax, Errc::protocol_violation},
      {"stream ends inside a frame", cut, kMax, Errc::eof},
  };
  for (const auto& c : cases) {
    // The good RPC before the bad frame still comes out, in its own batch or with others.
    Bytes wire = good;
    wire.insert(wire.end(), c.tail.begin(), c.tail.end());
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      CountingStream s(wire, chunk);
      auto [got, end] = read_all(s, c.max);
      EXPECT_EQ(got, std::vector<std::string>{"ok"}) << c.name;
      EXPECT_EQ(end, c.want) << c.name;
    }
  }
}

TEST(RpcReader, AnnouncedLengthIsRefusedWithoutWaitingForTheBody) {
  // Only the prefix has arrived: a reader that grew its buffer first would wait for (or
  // here, read to the end of) a body it must never hold.
  Bytes wire = varint::encode(kMax + 1);
  wire.insert(wire.end(), 1000, 0x00);
  CountingStream s(wire, varint::encoded_size(kMax + 1));
  RpcReader reader(s, kMax);
  auto r = run_sync(reader.read_batch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::frame_too_large);
  EXPECT_EQ(s.consumed(), varint::encoded_size(kMax + 1));
}

}  // namespace
}  // namespace libp2p::gossipsub
