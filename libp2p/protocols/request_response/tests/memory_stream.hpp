/*
 * Reads advance a cursor through one buffer while writes append to another, so a test supplies the
 * incoming bytes up front and afterwards checks what was consumed, written and closed.
 */
#pragma once
// A ByteStream over fixed input bytes that records what is written; enough to drive the
// framing code without sockets.

#include <algorithm>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::test {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(Bytes input = {}) : input_(std::move(input)) {}

  // With 5 input bytes and a 3-byte buffer, successive calls return 3, then 2, then fail with eof;
  // empty input fails at once.
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (pos_ == input_.size()) co_return fail(Errc::eof, "end of input");
    size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override {
    write_closed_ = true;
    co_return Result<void>{};
  }
  void reset() override {}

  size_t consumed() const { return pos_; }
  // The reference shows later writes too and lasts only as long as the stream.
  const Bytes& written() const { return written_; }
  bool write_closed() const { return write_closed_; }

 private:
  Bytes input_;
  size_t pos_ = 0;
  Bytes written_;
  bool write_closed_ = false;
};

}  // namespace libp2p::test
