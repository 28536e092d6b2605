#pragma once
// The session proper: frame reader, frame writer and the stream table, all on one strand.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <unordered_map>
#include <vector>

#include "libp2p/muxer/yamux/frame.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/muxer/yamux/stream_state.hpp"

namespace libp2p::yamux {

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(boost::asio::any_io_executor strand, ByteStreamPtr conn, bool is_client, Config config);

  void start();
  const boost::asio::any_io_executor& strand() const noexcept { return strand_; }

  // On the strand.
  void open_stream(Completion<ByteStreamPtr> done);
  void accept_stream(Completion<ByteStreamPtr> done);
  void ping(Completion<std::chrono::nanoseconds> done);
  void close_now();

  void stream_read(const std::shared_ptr<StreamState>& st, MutableBytesView buf, Completion<size_t> done);
  void stream_write(const std::shared_ptr<StreamState>& st, BytesView data, Completion<void> done);
  void stream_close_write(const std::shared_ptr<StreamState>& st, Completion<void> done);
  void stream_reset(const std::shared_ptr<StreamState>& st);
  // `told` runs on the strand once the remote has reset the stream (at once if it has);
  // never if this side resets it first or the session ends.
  void watch_remote_reset(const std::shared_ptr<StreamState>& st, std::function<void()> told);
  void stream_dropped(const std::shared_ptr<StreamState>& st);

  // Any thread.
  void close();
  bool is_closed() const noexcept { return closed_.load(); }
  size_t stream_count() const noexcept { return stream_count_.load(); }

 private:
  struct PendingPing {
    std::chrono::steady_clock::time_point sent;
    std::optional<Completion<std::chrono::nanoseconds>> done;  // empty for our own RTT probe
  };

  // A stream whose bytes are in the batch being written. Its operation stays in the stream's
  // state meanwhile, so a reset or the session's end completes it at once: the batch holds its
  // own copy of the bytes until the socket write returns.
  struct BatchedWrite {
    std::shared_ptr<StreamState> stream;
    bool last;  // the operation is complete once the batch is on the wire
  };

  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<Result<void>> handle_frame(const FrameHeader& h);
  awaitable<Result<void>> read_payload(const std::shared_ptr<StreamState>& st, uint32_t len);
  awaitable<Result<void>> discard(uint32_t len);

  Result<std::shared_ptr<StreamState>> stream_for(const FrameHeader& h);
  Result<void> handle_ping(const FrameHeader& h);
  void handle_go_away(const FrameHeader& h);
  void apply_flags(const std::shared_ptr<StreamState>& st, const FrameHeader& h);

  std::shared_ptr<StreamState> new_stream(uint32_t id);
  ByteStreamPtr make_user_stream(const std::shared_ptr<StreamState>& st);
  void deliver(StreamState& st);
  void consumed(StreamState& st, size_t n);
  void schedule(const std::shared_ptr<StreamState>& st);
  void forget(StreamState& st);
  void maybe_forget(StreamState& st);
  void fail_ops(StreamState& st, const Error& e);
  Result<void> queue_reply(const FrameHeader& h);
  void queue(const FrameHeader& h);
  void add_frame(const FrameHeader& h, BytesView payload = {});
  size_t fill_batch();
  void finish_batch(bool written);
  void watch_write();
  void wake_writer();
  void probe_rtt();

  void end(Error why, std::optional<GoAwayCode> go_away);
  Error ended_error(bool for_stream) const;
  void loop_finished();

  boost::asio::any_io_executor strand_;
  ByteStreamPtr conn_;
  const bool is_client_;
  const Config config_;

  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  // Lists, not deques: an empty deque still holds a block of its own, and every session has
  // these queues, mostly empty.
  std::list<std::shared_ptr<StreamState>> unaccepted_;
  std::list<Completion<ByteStreamPtr>> acceptors_;
  std::unordered_map<uint32_t, PendingPing> pings_;
  uint32_t next_ping_ = 0;
  uint64_t next_id_;
  uint32_t last_remote_id_ = 0;
  std::chrono::nanoseconds rtt_{0};
  bool rtt_probe_pending_ = false;

  std::list<FrameHeader> control_;
  std::list<std::shared_ptr<StreamState>> ready_;
  Bytes batch_;  // the frames of the socket write under way
  std::vector<BatchedWrite> in_flight_;
  boost::asio::steady_timer stall_;  // ends a session whose socket write does not finish
  uint64_t writes_started_ = 0;     // tells the stall timer which write it watches
  bool writing_ = false;            // a socket write is under way
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer linger_;
  bool writer_idle_ = false;

  bool ended_ = false;
  bool remote_go_away_ = false;
  std::optional<Error> end_reason_;
  int loops_running_ = 0;
  bool reader_running_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> stream_count_{0};
};

}  // namespace libp2p::yamux
