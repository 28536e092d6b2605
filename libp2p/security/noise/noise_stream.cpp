#include "libp2p/security/noise/noise_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace libp2p::noise {

namespace {

size_t read_be16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

void write_be16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Bytes on the wire for `n` bytes of plaintext cut into maximal frames.
size_t framed_size(size_t n) {
  const size_t frames = (n + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
  return n + frames * (kFrameHeaderSize + kTagSize);
}

constexpr size_t kMaxWireFrame = kFrameHeaderSize + kMaxFrameCiphertext;

}  // namespace

// Ciphertext arrives in [begin, end) of `buf`. A frame too big for the caller's buffer is
// decrypted in place and handed out from [plain_begin, plain_end); every other frame is
// decrypted straight into the caller's buffer.
struct NoiseStream::Reader {
  CipherState cipher;
  std::unique_ptr<uint8_t[]> buf;
  size_t cap;
  size_t begin = 0, end = 0;
  size_t plain_begin = 0, plain_end = 0;
  std::optional<Error> failure;  // a broken channel stays broken
};

struct NoiseStream::Writer {
  CipherState cipher;
  size_t max_batch;
  std::unique_ptr<uint8_t[]> buf;  // grows to the largest batch written so far
  size_t cap = 0;
  std::optional<Error> failure;
};

NoiseStream::NoiseStream(ByteStreamPtr raw, CipherState send, CipherState recv, const NoiseConfig& config)
    : raw_(std::move(raw)),
      reader_(std::make_unique<Reader>(Reader{.cipher = std::move(recv),
                                              .buf = nullptr,
                                              .cap = std::max(config.read_buffer, kMaxWireFrame)})),
      writer_(std::make_unique<Writer>(
          Writer{.cipher = std::move(send), .max_batch = std::max(config.max_write_batch, kMaxWireFrame)})) {}

NoiseStream::~NoiseStream() = default;

awaitable<Result<size_t>> NoiseStream::read_some(MutableBytesView out) {
  Reader& r = *reader_;
  if (r.failure) co_return fail(*r.failure);
  if (out.empty()) co_return 0;
  if (!r.buf) r.buf = std::make_unique_for_overwrite<uint8_t[]>(r.cap);

  size_t delivered = 0;
  for (;;) {
    if (r.plain_begin < r.plain_end) {
      const size_t n = std::min(out.size() - delivered, r.plain_end - r.plain_begin);
      std::memcpy(out.data() + delivered, r.buf.get() + r.plain_begin, n);
      r.plain_begin += n;
      delivered += n;
    }
    while (delivered < out.size() && r.end - r.begin >= kFrameHeaderSize) {
      const size_t len = read_be16(r.buf.get() + r.begin);
      if (len < kTagSize) {
        r.failure = Error(Errc::protocol_violation, "noise frame shorter than its tag");
        raw_->reset();
        if (delivered > 0) co_return delivered;
        co_return fail(*r.failure);
      }
      if (r.end - r.begin < kFrameHeaderSize + len) break;
      uint8_t* ct = r.buf.get() + r.begin + kFrameHeaderSize;
      const size_t plain_len = len - kTagSize;
      const bool direct = plain_len <= out.size() - delivered;
      auto dec = r.cipher.decrypt_with_ad({}, BytesView(ct, len), direct ? out.data() + delivered : ct);
      if (!dec) {
        // Whatever follows a forged or corrupted frame cannot be trusted either.
        r.failure = std::move(dec).error().context("noise read");
        raw_->reset();
        if (delivered > 0) co_return delivered;
        co_return fail(*r.failure);
      }
      r.begin += kFrameHeaderSize + len;
      if (direct) {
        delivered += plain_len;
      } else {
        const size_t n = out.size() - delivered;
        std::memcpy(out.data() + delivered, ct, n);
        delivered += n;
        r.plain_begin = static_cast<size_t>(ct - r.buf.get()) + n;
        r.plain_end = static_cast<size_t>(ct - r.buf.get()) + plain_len;
      }
    }
    if (delivered > 0) co_return delivered;

    // Nothing to hand out, so no plaintext is parked in the buffer: make room and read.
    if (r.begin == r.end) {
      r.begin = r.end = 0;
    } else if (r.cap - r.begin < kMaxWireFrame) {
      std::memmove(r.buf.get(), r.buf.get() + r.begin, r.end - r.begin);
      r.end -= r.begin;
      r.begin = 0;
    }
    r.plain_begin = r.plain_end = 0;
    auto n = co_await raw_->read_some(MutableBytesView(r.buf.get() + r.end, r.cap - r.end));
    if (!n) {
      if (n.error().is(Errc::eof) && r.begin != r.end) {
        r.failure = Error(Errc::protocol_violation, "noise stream ended inside a frame");
        co_return fail(*r.failure);
      }
      co_return fail(std::move(n).error());
    }
    r.end += *n;
  }
}

awaitable<Result<void>> NoiseStream::write_all(BytesView data) {
  Writer& w = *writer_;
  if (w.failure) co_return fail(*w.failure);
  while (!data.empty()) {
    const size_t batch = std::min(framed_size(data.size()), w.max_batch);
    if (w.cap < batch) {
      w.buf = std::make_unique_for_overwrite<uint8_t[]>(batch);
      w.cap = batch;
    }
    size_t pos = 0;
    while (!data.empty() && batch - pos > kFrameHeaderSize + kTagSize) {
      const size_t n = std::min({data.size(), kMaxFramePlaintext, batch - pos - kFrameHeaderSize - kTagSize});
      write_be16(w.buf.get() + pos, n + kTagSize);
      auto sealed = w.cipher.encrypt_with_ad({}, data.first(n), w.buf.get() + pos + kFrameHeaderSize);
      if (!sealed) {
        w.failure = std::move(sealed).error().context("noise write");
        co_return fail(*w.failure);
      }
      pos += kFrameHeaderSize + *sealed;
      data = data.subspan(n);
    }
    auto written = co_await raw_->write_all(BytesView(w.buf.get(), pos));
    if (!written) {
      // Frames already sealed are lost, so the nonces of the two sides no longer agree.
      w.failure = written.error();
      co_return written;
    }
  }
  co_return Result<void>{};
}

awaitable<Result<void>> NoiseStream::close_write() { co_return co_await raw_->close_write(); }

void NoiseStream::reset() { raw_->reset(); }

}  // namespace libp2p::noise
