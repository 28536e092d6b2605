// Hostile frames: the length check, the body read and the error values they produce.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "libp2p/protocols/request_response/bytes_codec.hpp"
#include "libp2p/protocols/request_response/failure.hpp"

using namespace libp2p;
using namespace libp2p::request_response;

namespace {

// Plays the fuzz input as a stream that ends after its last byte. It borrows the buffer, which
// must outlive it.
class InputStream final : public ByteStream {
 public:
  InputStream(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override {
    if (pos_ == size_) co_return fail(Errc::eof, "end");
    // Deliver in small pieces so partial reads are exercised.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{7}});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  // Writes are accepted and dropped, as only the reading side is exercised.
  awaitable<Result<void>> write_all(BytesView) override { co_return Result<void>{}; }
  awaitable<Result<void>> close_write() override { co_return Result<void>{}; }
  void reset() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Each read gets its own stream over the same bytes, so both start at the length. The differing
// limits send one input down two paths: a length of 1000 is refused as a request but read as a
// response. Errors are also formatted, to cover the debug strings.
awaitable<void> exercise(const uint8_t* data, size_t size) {
  BytesCodec codec(256, 307200);
  InputStream a(data, size);
  auto req = co_await codec.read_request("/fuzz/1", a);
  if (!req) (void)OutboundFailure::io_error(req.error()).debug();
  InputStream b(data, size);
  auto resp = co_await codec.read_response("/fuzz/1", b);
  if (!resp) (void)InboundFailure::io_error(resp.error()).debug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, exercise(data, size), boost::asio::detached);
  // Returns once the coroutine has finished, so `data` is not used after this call.
  io.run();
  return 0;
}
