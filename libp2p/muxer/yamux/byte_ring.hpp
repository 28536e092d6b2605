#pragma once
// A growable ring of bytes: a stream's receive buffer. Frames are read straight into its
// free space, so payloads are not copied twice.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "libp2p/core/bytes.hpp"

namespace libp2p::yamux {

class ByteRing {
 public:
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }

  // Room for `n` more bytes after the contents, as one or two spans; commit() makes them part
  // of the contents. Growing keeps the contents. Reads may go on between prepare and commit.
  std::pair<MutableBytesView, MutableBytesView> prepare(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    if (n == 0) return {};
    size_t tail = (head_ + size_) & (cap_ - 1);
    size_t first = std::min(n, cap_ - tail);
    return {MutableBytesView(buf_.get() + tail, first), MutableBytesView(buf_.get(), n - first)};
  }
  void commit(size_t n) noexcept { size_ += n; }

  // Moves up to out.size() bytes out of the front.
  size_t read(MutableBytesView out) noexcept {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    return n;
  }

  // Frees the storage of an empty ring, so an idle stream holds none. Not while space handed
  // out by prepare() is still being filled.
  void release() noexcept {
    if (size_ != 0) return;
    buf_.reset();
    cap_ = 0;
    head_ = 0;
  }

  // Keeps the position: space handed out by prepare() stays where commit() expects it.
  void clear() noexcept {
    if (cap_ > 0) head_ = (head_ + size_) & (cap_ - 1);
    size_ = 0;
  }

 private:
  static constexpr size_t kMinCapacity = 4096;

  void grow(size_t needed) {
    size_t cap = std::bit_ceil(std::max(needed, kMinCapacity));
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
    size_t n = size_;
    if (n > 0) read(MutableBytesView(fresh.get(), n));
    buf_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;  // zero or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace libp2p::yamux
