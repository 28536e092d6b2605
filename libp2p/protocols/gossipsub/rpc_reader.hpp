#pragma once
// Reads framed RPCs from one inbound stream through a buffer, handing out every frame that
// arrived together at once: one pass through the muxer per read instead of one per varint
// byte and per body, and one event per burst instead of one per RPC. Announced lengths are
// checked against the size bound before the buffer grows to hold them.

#include <optional>
#include <vector>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/gossipsub/rpc.pb.h"

namespace libp2p::gossipsub {

class RpcReader {
 public:
  // How much one read asks for when no larger frame is pending.
  static constexpr size_t kReadChunk = 64 * 1024;
  // What the first read of a stream asks for: room for the burst a peer sends as it opens
  // (its subscriptions, the first messages).
  static constexpr size_t kFirstRead = 4 * 1024;
  // What a later read asks for while no RPC is under way: a stream waits for its next burst
  // in this, so an idle stream holds little; a burst that fills it is read on in chunks.
  static constexpr size_t kIdleRead = 256;
  // RPCs handed out per batch at most: a chunk of tiny frames must not turn into a huge
  // vector of decoded RPCs; the rest waits in the buffer for the next call.
  static constexpr size_t kMaxBatch = 128;

  RpcReader(ByteStream& stream, size_t max_size);

  // The next RPCs: at least one, all of them already complete in the buffer (reading more
  // only when none is). An oversized or malformed frame, or the stream's end or failure,
  // is the error; RPCs decoded before a bad frame are returned first and the error comes
  // with the following call.
  awaitable<Result<std::vector<pb::RPC>>> read_batch();

 private:
  // Decodes the complete frames at the front of the buffer into `out`, up to kMaxBatch.
  Result<void> take_frames(std::vector<pb::RPC>& out);
  // Bytes the buffer must hold before the front frame can be decoded.
  size_t needed() const;

  ByteStream& stream_;
  size_t max_size_;
  Bytes buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  size_t header_size_ = 0;
  size_t frame_size_ = 0;  // header plus body of the front frame once its header is known
  std::optional<Error> pending_;
  bool read_before_ = false;
};

}  // namespace libp2p::gossipsub
