#include "libp2p/security/noise/noise_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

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
  size_t max_cap;
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t begin = 0, end = 0;
  size_t plain_begin = 0, plain_end = 0;
  size_t last_offered = 0, last_read = 0;  // room given to the last raw read, bytes it brought
  std::optional<Error> failure;  // a broken channel stays broken

  // Room for the next raw read; only called with no plaintext parked.
  void make_room();
};

struct NoiseStream::Writer {
  CipherState cipher;
  size_t max_batch;
  std::vector<BytesView> frame_parts;  // the pieces of the frame being sealed
  std::optional<Error> failure;
};

namespace {

// The read buffer of a quiet channel.
constexpr size_t kQuietReadBuffer = 4096;

}  // namespace

void NoiseStream::Reader::make_room() {
  const size_t pending = end - begin;  // part of a frame
  size_t need = kFrameHeaderSize;
  if (pending >= kFrameHeaderSize) need = kFrameHeaderSize + read_be16(buf.get() + begin);
  need = std::max(need, pending + 1);

  // A read that drained the socket at a frame boundary suggests a pause: wait with a small
  // buffer. A read that filled its room suggests more is queued: take it in large reads.
  size_t want = cap;
  if (!buf || (pending == 0 && last_read < last_offered)) want = kQuietReadBuffer;
  else if (last_read == last_offered) want = max_cap;
  want = std::max(want, need);

  if (want != cap) {
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(want);
    if (pending > 0) std::memcpy(fresh.get(), buf.get() + begin, pending);
    buf = std::move(fresh);
    cap = want;
  } else if (begin > 0 && (cap - begin < need || cap - end < kQuietReadBuffer)) {
    std::memmove(buf.get(), buf.get() + begin, pending);
  } else {
    return;
  }
  begin = 0;
  end = pending;
}

NoiseStream::NoiseStream(ByteStreamPtr raw, CipherState send, CipherState recv, const NoiseConfig& config)
    : raw_(std::move(raw)),
      reader_(std::make_unique<Reader>(
          Reader{.cipher = std::move(recv), .max_cap = std::max(config.read_buffer, kMaxWireFrame)})),
      writer_(std::make_unique<Writer>(
          Writer{.cipher = std::move(send), .max_batch = std::max(config.max_write_batch, kMaxWireFrame)})) {}

NoiseStream::~NoiseStream() = default;

awaitable<Result<size_t>> NoiseStream::read_some(MutableBytesView out) {
  Reader& r = *reader_;
  if (r.failure) co_return fail(*r.failure);
  if (out.empty()) co_return 0;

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
    r.plain_begin = r.plain_end = 0;
    if (r.begin == r.end) r.begin = r.end = 0;
    r.make_room();
    r.last_offered = r.cap - r.end;
    auto n = co_await raw_->read_some(MutableBytesView(r.buf.get() + r.end, r.last_offered));
    if (!n) {
      if (n.error().is(Errc::eof) && r.begin != r.end) {
        r.failure = Error(Errc::protocol_violation, "noise stream ended inside a frame");
        co_return fail(*r.failure);
      }
      co_return fail(std::move(n).error());
    }
    r.last_read = *n;
    r.end += *n;
  }
}

awaitable<Result<void>> NoiseStream::write_all(BytesView data) {
  co_return co_await write_parts(std::span<const BytesView>(&data, 1));
}

awaitable<Result<void>> NoiseStream::write_parts(std::span<const BytesView> parts) {
  Writer& w = *writer_;
  if (w.failure) co_return fail(*w.failure);
  size_t left = 0;
  for (BytesView p : parts) left += p.size();
  if (left == 0) co_return Result<void>{};

  const size_t cap = std::min(framed_size(left), w.max_batch);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  size_t part = 0, offset = 0;  // where the next plaintext byte is
  while (left > 0) {
    const size_t batch = std::min(framed_size(left), cap);
    size_t pos = 0;
    while (left > 0 && batch - pos > kFrameHeaderSize + kTagSize) {
      const size_t n = std::min({left, kMaxFramePlaintext, batch - pos - kFrameHeaderSize - kTagSize});
      w.frame_parts.clear();
      for (size_t want = n; want > 0;) {
        const BytesView p = parts[part];
        const size_t take = std::min(want, p.size() - offset);
        if (take > 0) w.frame_parts.push_back(p.subspan(offset, take));
        want -= take;
        offset += take;
        if (offset == p.size()) {
          ++part;
          offset = 0;
        }
      }
      write_be16(buf.get() + pos, n + kTagSize);
      auto sealed = w.cipher.encrypt_parts(w.frame_parts, n, buf.get() + pos + kFrameHeaderSize);
      if (!sealed) {
        w.failure = std::move(sealed).error().context("noise write");
        co_return fail(*w.failure);
      }
      pos += kFrameHeaderSize + *sealed;
      left -= n;
    }
    auto written = co_await raw_->write_all(BytesView(buf.get(), pos));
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
