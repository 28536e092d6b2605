#pragma once
// How one protocol's requests and responses travel on a stream. The behaviour opens and
// closes streams; a codec reads or writes exactly one message and never closes anything.
// Every failure is an IoError so that callers see one shape of error.

#include <memory>
#include <string>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/request_response/io_error.hpp"

namespace libp2p::request_response {

template <class Req, class Resp>
class Codec {
 public:
  using Request = Req;
  using Response = Resp;

  virtual ~Codec() = default;
  // `protocol` is the id agreed on the stream.
  virtual awaitable<IoResult<Request>> read_request(const std::string& protocol, ByteStream& s) = 0;
  virtual awaitable<IoResult<Response>> read_response(const std::string& protocol, ByteStream& s) = 0;
  virtual awaitable<IoResult<void>> write_request(const std::string& protocol, ByteStream& s, Request req) = 0;
  virtual awaitable<IoResult<void>> write_response(const std::string& protocol, ByteStream& s, Response resp) = 0;
};

template <class Req, class Resp>
using CodecPtr = std::shared_ptr<Codec<Req, Resp>>;

}  // namespace libp2p::request_response
