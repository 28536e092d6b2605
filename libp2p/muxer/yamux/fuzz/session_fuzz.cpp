// A yamux session fed fuzzed remote frames, with a local user that accepts, reads, writes and
// pings: every input must end in a finished session, without a crash or a hang.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>

#include "libp2p/muxer/yamux/session.hpp"

namespace {

using namespace libp2p;

// Plays back the remote's bytes in small pieces, then eof; what the session writes is dropped.
class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(BytesView remote) : remote_(remote) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (pos_ == remote_.size()) co_return fail(Errc::eof, "end of input");
    size_t n = std::min({buf.size(), remote_.size() - pos_, size_t{509}});
    std::memcpy(buf.data(), remote_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<Result<void>> write_all(BytesView) override { co_return Result<void>{}; }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void reset() override { pos_ = remote_.size(); }

 private:
  BytesView remote_;
  size_t pos_ = 0;
};

awaitable<void> use_stream(ByteStreamPtr s) {
  Bytes buf(4096);
  for (int i = 0; i < 64; ++i) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    if (!co_await s->write_all(BytesView(buf.data(), *n))) break;
  }
  (void)co_await s->close_write();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  yamux::Config config;
  config.close_timeout = std::chrono::milliseconds(10);
  auto session = yamux::Session::create(strand, std::make_unique<ScriptedStream>(BytesView(data, size)),
                                        /*is_client=*/true, config);
  boost::asio::co_spawn(io, [session]() -> awaitable<void> {
    for (;;) {
      auto s = co_await session->accept_stream();
      if (!s) break;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, use_stream(std::move(*s)),
                            boost::asio::detached);
    }
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [session]() -> awaitable<void> {
    (void)co_await session->ping();
    auto s = co_await session->open_stream();
    if (s) co_await use_stream(std::move(*s));
  }, boost::asio::detached);
  io.run();
  return 0;
}
