#pragma once
// A codec whose requests and responses are plain bytes in 4-byte length frames; for
// protocols that bring their own encoding (and for tests).

#include "libp2p/protocols/request_response/codec.hpp"
#include "libp2p/protocols/request_response/frame.hpp"

namespace libp2p::request_response {

class BytesCodec final : public Codec<Bytes, Bytes> {
 public:
  BytesCodec(size_t max_request, size_t max_response) : max_request_(max_request), max_response_(max_response) {}

  awaitable<IoResult<Bytes>> read_request(const std::string&, ByteStream& s) override {
    return read_frame(s, max_request_, "request");
  }
  awaitable<IoResult<Bytes>> read_response(const std::string&, ByteStream& s) override {
    return read_frame(s, max_response_, "response");
  }
  awaitable<IoResult<void>> write_request(const std::string&, ByteStream& s, Bytes req) override {
    co_return co_await write_frame(s, req);
  }
  awaitable<IoResult<void>> write_response(const std::string&, ByteStream& s, Bytes resp) override {
    co_return co_await write_frame(s, resp);
  }

 private:
  size_t max_request_;
  size_t max_response_;
};

}  // namespace libp2p::request_response
