#pragma once
// The encrypted channel after a finished handshake: a ByteStream of length-prefixed
// ChaChaPoly frames over the raw stream.
//
// The read and write halves share nothing mutable but the raw stream (whose contract allows
// one read and one write at once), so one reader and one writer may run concurrently.
//
// Several frames in hand at once (a large write, a read that brought several) are sealed or
// opened in parallel, on the calling thread and the process's cipher helpers; the frames on
// the wire and their nonces are exactly those of one-by-one processing.
//
// Buffers follow the traffic: the read buffer starts small, grows while reads keep filling
// it and shrinks back once the connection goes quiet; the write buffer lives for one write.
// An idle channel holds about 2 KiB: the quiet read buffer and its two ciphers.

#include <memory>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/noise_config.hpp"

namespace libp2p::noise {

inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kMaxFrameCiphertext = 65535;  // incl. the tag
inline constexpr size_t kMaxFramePlaintext = kMaxFrameCiphertext - kTagSize;

class NoiseStream final : public ByteStream {
 public:
  NoiseStream(ByteStreamPtr raw, CipherState send, CipherState recv, const NoiseConfig& config = {});
  ~NoiseStream() override;

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write_all(BytesView data) override;
  // Seals the parts as one byte sequence: many frames per underlying write, no copy first.
  awaitable<Result<void>> write_parts(std::span<const BytesView> parts) override;
  awaitable<Result<void>> close_write() override;
  void reset() override;

 private:
  struct Reader;
  struct Writer;

  ByteStreamPtr raw_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace libp2p::noise
