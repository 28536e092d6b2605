#pragma once
// A ByteStream that plays back fixed bytes (in chunks of a chosen size, then eof) and
// swallows whatever is written: a peer under the fuzzer's control.

#include <algorithm>
#include <cstring>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::noise::fuzz {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(BytesView input, size_t chunk) : input_(input), chunk_(std::max<size_t>(chunk, 1)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (reset_) co_return fail(Errc::reset, "memory stream reset");
    if (input_.empty()) co_return fail(Errc::eof, "memory stream eof");
    const size_t n = std::min({buf.size(), input_.size(), chunk_});
    std::memcpy(buf.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView) override {
    if (reset_) co_return fail(Errc::reset, "memory stream reset");
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void reset() override { reset_ = true; }

 private:
  BytesView input_;
  size_t chunk_;
  bool reset_ = false;
};

}  // namespace libp2p::noise::fuzz
