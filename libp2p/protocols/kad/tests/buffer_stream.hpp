#pragma once
// A ByteStream over a fixed input buffer that collects what is written: enough to test
// framing without sockets. Reads hand out at most `chunk` bytes to exercise partial reads.

#include <algorithm>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::kad::test {

class BufferStream final : public ByteStream {
 public:
  explicit BufferStream(Bytes input, size_t chunk = 7) : in_(std::move(input)), chunk_(chunk) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (pos_ >= in_.size()) co_return fail(Errc::eof, "end of buffer");
    const size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void reset() override {}

  const Bytes& written() const { return out_; }
  size_t consumed() const { return pos_; }

 private:
  Bytes in_;
  size_t chunk_;
  size_t pos_ = 0;
  Bytes out_;
};

}  // namespace libp2p::kad::test
