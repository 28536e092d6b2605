#pragma once
// yamux 1.0.0 over a secured byte stream.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct Config {
  uint32_t initial_window = 256 * 1024;     // the protocol's fixed starting window
  uint32_t max_receive_window = 16 * 1024 * 1024;  // auto-tuned up to this
  size_t max_streams = 1024;                // open streams per session
  size_t max_unacked_inbound = 256;         // inbound SYNs not yet accepted
  size_t max_frame_payload = 256 * 1024;    // data per frame we send / accept beyond window is an error
  // Once the session ends, how long the remote gets to take our GoAway and close its side
  // before the connection is cut.
  std::chrono::milliseconds close_timeout{5000};
};

class Session {
 public:
  virtual ~Session() = default;

  // `executor` is the connection's strand; all framing runs there. `is_client` picks odd
  // (client) or even stream ids.
  static std::shared_ptr<Session> create(boost::asio::any_io_executor executor, ByteStreamPtr secured,
                                         bool is_client, Config config = {});

  // Opens an outbound stream (SYN sent; data may be written at once).
  virtual awaitable<Result<ByteStreamPtr>> open_stream() = 0;
  // Waits for the next inbound stream; fails once the session has ended.
  virtual awaitable<Result<ByteStreamPtr>> accept_stream() = 0;
  // Round-trip time of a yamux ping.
  virtual awaitable<Result<std::chrono::nanoseconds>> ping() = 0;
  // Sends GoAway (normal termination) and closes the underlying stream. Dropping the last
  // handle to the session does the same; open streams then fail.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual size_t stream_count() const = 0;
};

}  // namespace libp2p::yamux
