#pragma once
// A ByteStream over fixed input bytes, handed out in reads of at most `chunk` bytes, that
// records what is written: enough to drive framing and handshake code without sockets.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::test {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(Bytes input = {}, size_t chunk = std::numeric_limits<size_t>::max())
      : input_(std::move(input)), chunk_(std::max<size_t>(chunk, 1)) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (reset_) co_return fail(Errc::reset, "memory stream reset");
    if (pos_ == input_.size()) co_return fail(Errc::eof, "end of input");
    size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    if (reset_) co_return fail(Errc::reset, "memory stream reset");
    written_.insert(written_.end(), data.begin(), data.end());
    writes_.push_back(data);
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override {
    write_closed_ = true;
    co_return Result<void>{};
  }
  void reset() override { reset_ = true; }

  size_t consumed() const { return pos_; }
  const Bytes& written() const { return written_; }
  // Each write as the caller passed it (its buffer, which must still be alive to be read):
  // shows how a writer split its bytes and whether it wrote from its own buffer.
  const std::vector<BytesView>& writes() const { return writes_; }
  bool write_closed() const { return write_closed_; }
  bool was_reset() const { return reset_; }

 private:
  Bytes input_;
  size_t chunk_;
  size_t pos_ = 0;
  Bytes written_;
  std::vector<BytesView> writes_;
  bool write_closed_ = false;
  bool reset_ = false;
};

}  // namespace libp2p::test
