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

// Every limit of a session; the defaults are what the stack runs with.
struct Config {
  // The protocol's fixed starting window of every stream, in bytes (256 KiB).
  uint32_t initial_window = 256 * 1024;
  // A stream's receive window grows by auto-tuning up to this many bytes (16 MiB).
  uint32_t max_receive_window = 16 * 1024 * 1024;
  // Open streams per session, both directions together (1,024).
  size_t max_streams = 1024;
  // Inbound streams the remote opened that nobody has accepted yet (256).
  size_t max_unacked_inbound = 256;
  // Data per frame we send, in bytes; an inbound frame for a stream we no longer track is
  // refused beyond the receive window (256 KiB).
  size_t max_frame_payload = 256 * 1024;
  // Queued frames are gathered into socket writes of about this many bytes (1 MiB): fewer,
  // larger writes below.
  size_t write_batch = 1024 * 1024;
  // A stream whose pending write is at most this many bytes (4 KiB) goes ahead of bulk data in
  // the next socket write: protocol negotiation, requests and short answers then never queue
  // behind other streams' large transfers.
  size_t prompt_write_bytes = 4 * 1024;
  // Frames per socket write at most (1,024), so a flood of small control frames still goes
  // out in bounded writes.
  size_t max_batch_frames = 1024;
  // Frames we owe the remote (pongs, refusals) while it does not read them (4,096); more is
  // abuse and ends the session.
  size_t max_queued_replies = 4096;
  // A socket write that does not finish within this time (30 s) ends the session: the remote
  // stopped reading while its side keeps the connection up. The writes of all streams then
  // fail, and what the session held is given back. One write carries up to `write_batch`
  // bytes, so a link must take about write_batch / write_stall_timeout (35 KB/s) at least.
  // Zero turns the check off.
  std::chrono::milliseconds write_stall_timeout{30'000};
  // Once the session ends, how long the remote gets to take our GoAway and close its side
  // before the connection is cut (5 s).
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
