#include "libp2p/security/noise/noise_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "libp2p/crypto/cipher_workers.hpp"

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
// decrypted straight into the caller's buffer, several at once when several are in hand.
struct NoiseStream::Reader {
  // A whole frame in the buffer and where its plaintext goes in the caller's buffer.
  struct Slot {
    size_t ciphertext;  // offset in buf
    size_t len;         // incl. the tag
    size_t out;         // offset in the caller's buffer
    bool opened;
  };

  CipherState cipher;
  size_t max_cap;
  size_t quiet_cap;
  bool parallel;
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t begin = 0, end = 0;
  size_t plain_begin = 0, plain_end = 0;
  size_t last_offered = 0, last_read = 0;  // room given to the last raw read, bytes it brought
  std::optional<Error> failure;  // a broken channel stays broken
  std::vector<Slot> slots;

  // Room for the next raw read; only called with no plaintext parked.
  void make_room();
  // Opens the whole frames at the front of the buffer that fit `room` one after another, if
  // there are several, in parallel. Returns the plaintext bytes placed in `room`; a frame that
  // fails to open stops there and sets `failure`.
  size_t open_whole_frames(MutableBytesView room);
};

struct NoiseStream::Writer {
  // One frame of a batch: `len` plaintext bytes from parts[part] at `offset` on, sealed at
  // `pos` in the batch buffer.
  struct Frame {
    size_t part, offset, len, pos;
  };

  CipherState cipher;
  size_t max_batch;
  bool parallel;
  std::vector<Frame> frames;
  std::optional<Error> failure;

  // Seals the batch's frames, with their headers, into `out`; several frames in parallel.
  Result<void> seal(std::span<const BytesView> parts, uint8_t* out);
};

void NoiseStream::Reader::make_room() {
  const size_t pending = end - begin;  // part of a frame
  size_t need = kFrameHeaderSize;
  if (pending >= kFrameHeaderSize) need = kFrameHeaderSize + read_be16(buf.get() + begin);
  need = std::max(need, pending + 1);

  // A read that drained the socket at a frame boundary suggests a pause: wait with a small
  // buffer. A read that filled its room suggests more is queued: take it in large reads.
  size_t want = cap;
  if (!buf || (pending == 0 && last_read < last_offered)) want = quiet_cap;
  else if (last_read == last_offered) want = max_cap;
  want = std::max(want, need);

  if (want != cap) {
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(want);
    if (pending > 0) std::memcpy(fresh.get(), buf.get() + begin, pending);
    buf = std::move(fresh);
    cap = want;
  } else if (begin > 0 && (cap - begin < need || cap - end < quiet_cap)) {
    std::memmove(buf.get(), buf.get() + begin, pending);
  } else {
    return;
  }
  begin = 0;
  end = pending;
}

size_t NoiseStream::Reader::open_whole_frames(MutableBytesView room) {
  slots.clear();
  size_t at = begin, filled = 0;
  while (filled < room.size() && end - at >= kFrameHeaderSize) {
    const size_t len = read_be16(buf.get() + at);
    if (len < kTagSize || end - at < kFrameHeaderSize + len || len - kTagSize > room.size() - filled) break;
    slots.push_back(Slot{at + kFrameHeaderSize, len, filled, false});
    filled += len - kTagSize;
    at += kFrameHeaderSize + len;
  }
  // One frame, or nonces running out: the frame-by-frame path deals with it.
  if (!parallel || slots.size() < 2 || CipherState::kNonceLimit - cipher.nonce() < slots.size()) return 0;

  const uint64_t first = cipher.nonce();
  auto open_one = [&](size_t i) noexcept {
    Slot& s = slots[i];
    ChaChaPoly* c = ChaChaPoly::keyed_for_this_thread(cipher.key());
    s.opened = c && c->open(first + i, {}, BytesView(buf.get() + s.ciphertext, s.len), room.data() + s.out);
    return s.opened;
  };
  // A frame that failed to open is seen in its slot below.
  (void)crypto::CipherWorkers::shared().run(slots.size(), open_one);

  size_t opened = 0, placed = 0;
  while (opened < slots.size() && slots[opened].opened) {
    placed = slots[opened].out + slots[opened].len - kTagSize;
    begin = slots[opened].ciphertext + slots[opened].len;
    ++opened;
  }
  cipher.set_nonce(first + opened);
  if (opened < slots.size()) {
    // Whatever follows a forged or corrupted frame cannot be trusted either.
    failure = Error(Errc::protocol_violation, "noise decryption failed (bad tag)").context("noise read");
  }
  return placed;
}

NoiseStream::NoiseStream(ByteStreamPtr raw, CipherState send, CipherState recv, const NoiseConfig& config)
    : raw_(std::move(raw)),
      reader_(std::make_unique<Reader>(
          Reader{.cipher = std::move(recv),
                 .max_cap = std::max(config.read_buffer, kMaxWireFrame),
                 .quiet_cap = std::max<size_t>(config.quiet_read_buffer, kFrameHeaderSize),
                 .parallel = config.parallel_frames})),
      writer_(std::make_unique<Writer>(
          Writer{.cipher = std::move(send),
                 .max_batch = std::max(config.max_write_batch, kMaxWireFrame),
                 .parallel = config.parallel_frames})) {}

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
    if (r.plain_begin == r.plain_end) {
      delivered += r.open_whole_frames(out.subspan(delivered));
      if (r.failure) {
        raw_->reset();
        if (delivered > 0) co_return delivered;
        co_return fail(*r.failure);
      }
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

Result<void> NoiseStream::Writer::seal(std::span<const BytesView> parts, uint8_t* out) {
  for (const Frame& f : frames) write_be16(out + f.pos, f.len + kTagSize);
  if (frames.size() == 1 || !parallel) {
    for (const Frame& f : frames) {
      auto sealed = cipher.encrypt_parts(parts.subspan(f.part), f.offset, f.len, out + f.pos + kFrameHeaderSize);
      if (!sealed) return fail(std::move(sealed).error());
    }
    return {};
  }
  LIBP2P_TRY(uint64_t first, cipher.take_nonces(frames.size()));
  auto seal_one = [&](size_t i) noexcept {
    const Frame& f = frames[i];
    ChaChaPoly* c = ChaChaPoly::keyed_for_this_thread(cipher.key());
    return c && c->seal(first + i, parts.subspan(f.part), f.offset, f.len, out + f.pos + kFrameHeaderSize);
  };
  if (!crypto::CipherWorkers::shared().run(frames.size(), seal_one)) return fail(Errc::failed, "noise encryption failed");
  return {};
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
    // Cut the next batch into frames, then seal them all.
    const size_t batch = std::min(framed_size(left), cap);
    size_t pos = 0;
    w.frames.clear();
    while (left > 0 && batch - pos > kFrameHeaderSize + kTagSize) {
      const size_t n = std::min({left, kMaxFramePlaintext, batch - pos - kFrameHeaderSize - kTagSize});
      w.frames.push_back(Writer::Frame{part, offset, n, pos});
      for (size_t want = n; want > 0;) {
        const size_t take = std::min(want, parts[part].size() - offset);
        want -= take;
        offset += take;
        if (offset == parts[part].size()) {
          ++part;
          offset = 0;
        }
      }
      pos += kFrameHeaderSize + n + kTagSize;
      left -= n;
    }
    if (auto sealed = w.seal(parts, buf.get()); !sealed) {
      w.failure = std::move(sealed).error().context("noise write");
      co_return fail(*w.failure);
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
