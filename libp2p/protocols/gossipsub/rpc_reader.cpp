#include "libp2p/protocols/gossipsub/rpc_reader.hpp"

#include <algorithm>
#include <cstring>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

namespace libp2p::gossipsub {

RpcReader::RpcReader(ByteStream& stream, size_t max_size) : stream_(stream), max_size_(max_size) {}

size_t RpcReader::needed() const { return frame_size_ ? frame_size_ : end_ - begin_ + 1; }

Result<void> RpcReader::take_frames(std::vector<pb::RPC>& out) {
  while (begin_ < end_ && out.size() < kMaxBatch) {
    BytesView avail(buf_.data() + begin_, end_ - begin_);
    if (!frame_size_) {
      auto header = varint::decode(avail);
      if (!header) {
        if (header.error().is(Errc::eof)) return {};  // the rest of the prefix is still on its way
        return std::unexpected(std::move(header).error().context("reading rpc length"));
      }
      if (header->value > max_size_)
        return fail(Errc::frame_too_large, "rpc of " + std::to_string(header->value) + " bytes exceeds " +
                                               std::to_string(max_size_));
      header_size_ = header->size;
      frame_size_ = header->size + static_cast<size_t>(header->value);
    }
    if (avail.size() < frame_size_) return {};
    auto rpc = decode_rpc(avail.subspan(header_size_, frame_size_ - header_size_), max_size_);
    if (!rpc) return std::unexpected(std::move(rpc).error());
    out.push_back(std::move(*rpc));
    begin_ += frame_size_;
    frame_size_ = 0;
  }
  return {};
}

awaitable<Result<std::vector<pb::RPC>>> RpcReader::read_batch() {
  if (pending_) co_return std::unexpected(*std::exchange(pending_, std::nullopt));
  std::vector<pb::RPC> out;
  for (;;) {
    auto taken = take_frames(out);
    if (!taken) {
      if (out.empty()) co_return std::unexpected(std::move(taken).error());
      pending_ = std::move(taken).error();
      co_return out;
    }
    if (!out.empty()) co_return out;

    // Room for the front frame (its length is already checked) or for one more chunk.
    // Unread bytes move to the front first; a buffer grown for a large frame shrinks back.
    size_t unread = end_ - begin_;
    if (begin_ > 0) {
      if (unread) std::memmove(buf_.data(), buf_.data() + begin_, unread);
      begin_ = 0;
      end_ = unread;
    }
    // Between RPCs a stream waits with a small buffer, so that an idle peer holds little
    // (its first read is larger, for the burst that opens a stream); the full chunk is made
    // once an RPC is under way.
    const bool idle = unread == 0 && frame_size_ == 0;
    size_t want = idle ? (read_before_ ? kIdleRead : kFirstRead) : std::max(kReadChunk, needed());
    read_before_ = true;
    if (buf_.size() < want || (buf_.size() > kReadChunk && want == kReadChunk) || (idle && buf_.size() > want)) {
      Bytes grown(want);
      std::copy_n(buf_.data(), unread, grown.data());
      buf_ = std::move(grown);
    }
    auto n = co_await stream_.read_some(MutableBytesView(buf_.data() + end_, buf_.size() - end_));
    if (!n) co_return std::unexpected(std::move(n).error().context("reading rpc"));
    end_ += *n;
  }
}

}  // namespace libp2p::gossipsub
