/*
 * Lets a fuzzer drive stream code from a byte buffer, with pos_ marking how far reading has come.
 * No operation waits on anything, so readers reach the end of the input without a real peer. Only
 * a view is kept, so the buffer must outlive the stream.
 */
#pragma once
// A ByteStream that plays back fixed remote bytes (then eof) and swallows what is written.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::fuzzing {

class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(BytesView remote) : remote_(remote) {}

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (pos_ == remote_.size()) co_return fail(Errc::eof, "end of input");
    // Small pieces exercise the readers' reassembly.
    size_t n = std::min({buf.size(), remote_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), remote_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView data) override {
    written_ += data.size();
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  // Drops the unread input, so the next read reports eof.
  void reset() override { pos_ = remote_.size(); }

 private:
  BytesView remote_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

inline std::vector<std::string> fuzz_protocols() { return {"/noise", "/yamux/1.0.0", "/ipfs/id/1.0.0"}; }

}  // namespace libp2p::fuzzing
