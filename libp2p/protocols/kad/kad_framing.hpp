#pragma once
// Kademlia messages on a stream: each one prefixed by its length as an unsigned varint.
// A stream may carry several requests one after another, so a clean end of the remote's
// side before a new frame is not an error.

#include <optional>
#include <utility>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"

namespace libp2p::kad {

// The next message; nullopt when the remote closed its side before starting another one.
// Frames longer than `max_size` are refused before anything is allocated.
awaitable<Result<std::optional<KadMessage>>> read_message(ByteStream& s, size_t max_size);

// Reads messages from one stream through a buffer, so that a frame takes one read of the
// stream instead of one per length byte. Keep one per stream for as long as it is read:
// bytes of the next frame that arrived with this one stay in the buffer. The buffer exists
// only while a frame is being read: once every byte read is taken it is freed, so a stream
// that waits for its next message holds no more than the read it waits in.
class FrameReader {
 public:
  // What a read asks for when no frame is under way. A stream that waits long for its next
  // message (a served stream between requests) asks for little, a request's worth; one
  // that reads only when an answer is due can ask for a whole answer at once.
  static constexpr size_t kSmallRead = 256;
  static constexpr size_t kLargeRead = 4'096;
  explicit FrameReader(size_t first_read = kSmallRead) : first_read_(first_read) {}

  // As read_message. A stream that ends inside a frame is Errc::eof.
  awaitable<Result<std::optional<KadMessage>>> read(ByteStream& s, size_t max_size);
  // Bytes received and not yet taken by a message.
  size_t buffered() const noexcept { return buffer_.size() - start_; }
  // The size of the last frame read, length prefix included.
  size_t last_frame_size() const noexcept { return last_frame_; }
  // The bytes read from the stream since the last call, whatever became of them.
  size_t take_received() noexcept { return std::exchange(received_, 0); }

 private:
  size_t first_read_;
  Bytes buffer_;
  size_t start_ = 0;
  size_t last_frame_ = 0;
  size_t received_ = 0;
};

// Refuses (Errc::frame_too_large) a message whose encoding exceeds `max_size`, so the peer
// never receives a frame it is bound to reject. `written`, when given, receives the size of
// the frame.
awaitable<Result<void>> write_message(ByteStream& s, const KadMessage& m, size_t max_size, size_t* written = nullptr);

// The same framing over a buffer: the first complete message and the bytes it used.
// Errc::eof when `in` ends inside the frame.
struct DecodedFrame {
  KadMessage message;
  size_t size;
};
Result<DecodedFrame> decode_frame(BytesView in, size_t max_size);

}  // namespace libp2p::kad
