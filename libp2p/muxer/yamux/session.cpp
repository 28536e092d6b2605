#include "libp2p/muxer/yamux/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>
#include <utility>

#include "libp2p/muxer/yamux/session_impl.hpp"
#include "libp2p/muxer/yamux/stream.hpp"

namespace libp2p::yamux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Stack room for dropping a payload nobody reads; not a limit.
constexpr size_t kDiscardChunk = 16 * 1024;

bool remote_initiated(uint32_t id, bool is_client) {
  // Clients use odd ids, servers even ones.
  return (id % 2 == 1) != is_client;
}

}  // namespace

SessionImpl::SessionImpl(asio::any_io_executor strand, ByteStreamPtr conn, bool is_client, Config config)
    : strand_(std::move(strand)),
      conn_(std::move(conn)),
      is_client_(is_client),
      config_(config),
      next_id_(is_client ? 1 : 2),
      wake_(strand_),
      linger_(strand_),
      stall_(strand_) {}

void SessionImpl::start() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    self->loops_running_ = 2;
    self->reader_running_ = true;
    asio::co_spawn(self->strand_, self->read_loop(), asio::detached);
    asio::co_spawn(self->strand_, self->write_loop(), asio::detached);
    // A first round trip gives the window tuning its time scale.
    self->probe_rtt();
  });
}

// ---- reading ----

awaitable<void> SessionImpl::read_loop() {
  auto self = shared_from_this();
  uint8_t raw[kHeaderSize];
  for (;;) {
    auto r = co_await read_exact(*conn_, MutableBytesView(raw, kHeaderSize));
    if (!r) {
      end(std::move(r).error().context("yamux connection ended"), std::nullopt);
      break;
    }
    auto h = decode_header(raw);
    if (ended_) {
      // Closed locally: drain until the remote closes too, acting on nothing.
      if (h.type == static_cast<uint8_t>(FrameType::data) && !(co_await discard(h.length))) break;
      continue;
    }
    auto handled = co_await handle_frame(h);
    if (!handled) {
      auto& e = handled.error();
      std::optional<GoAwayCode> code;
      if (e.is(Errc::protocol_violation) || e.is(Errc::frame_too_large)) code = GoAwayCode::protocol_error;
      else if (e.is(Errc::limit_reached)) code = GoAwayCode::internal_error;
      end(std::move(handled).error().context("yamux session failed"), code);
      break;
    }
  }
  reader_running_ = false;
  loop_finished();
}

awaitable<Result<void>> SessionImpl::handle_frame(const FrameHeader& h) {
  if (h.version != kVersion) co_return fail(Errc::protocol_violation, "unsupported yamux version");
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::data:
    case FrameType::window_update: {
      auto st = stream_for(h);
      if (!st) co_return std::unexpected(std::move(st).error());
      bool is_data = h.type == static_cast<uint8_t>(FrameType::data);
      if (is_data && h.length > 0) {
        if (!*st) {
          // A stream we reset or refused; what the remote sent before learning it is dropped.
          if (h.length > config_.max_receive_window)
            co_return fail(Errc::frame_too_large, "yamux frame too large");
          co_return co_await discard(h.length);
        }
        auto& s = **st;
        if (s.remote_fin) co_return fail(Errc::protocol_violation, "yamux data after FIN");
        if (h.length > s.recv_credit) co_return fail(Errc::protocol_violation, "yamux data beyond window");
        if (auto r = co_await read_payload(*st, h.length); !r) co_return r;
        if (ended_) co_return Result<void>{};
      }
      if (!*st) co_return Result<void>{};
      if (!is_data && h.length > 0) {
        auto& s = **st;
        s.send_window += h.length;
        if (s.send_window > std::numeric_limits<uint32_t>::max())
          co_return fail(Errc::protocol_violation, "yamux window overflow");
        if (s.write_op && !s.reset) schedule(*st);
      }
      apply_flags(*st, h);
      co_return Result<void>{};
    }
    case FrameType::ping:
      co_return handle_ping(h);
    case FrameType::go_away:
      handle_go_away(h);
      co_return Result<void>{};
  }
  co_return fail(Errc::protocol_violation, "unknown yamux frame type");
}

// The stream a data or window frame is for: null when it is one we no longer track.
Result<std::shared_ptr<StreamState>> SessionImpl::stream_for(const FrameHeader& h) {
  uint32_t id = h.stream_id;
  if (id == 0) return fail(Errc::protocol_violation, "yamux stream frame on the session id");
  bool theirs = remote_initiated(id, is_client_);
  if (h.has(flags::syn)) {
    if (!theirs) return fail(Errc::protocol_violation, "yamux SYN with our stream id");
    if (id <= last_remote_id_) return fail(Errc::protocol_violation, "yamux stream id reused");
    last_remote_id_ = id;
    if (remote_go_away_ || unaccepted_.size() >= config_.max_unacked_inbound ||
        streams_.size() >= config_.max_streams) {
      if (auto r = queue_reply(make_header(FrameType::window_update, flags::rst, id, 0)); !r)
        return std::unexpected(std::move(r).error());
      return nullptr;
    }
    auto st = new_stream(id);
    unaccepted_.push_back(st);
    if (!acceptors_.empty()) {
      auto done = std::move(acceptors_.front());
      acceptors_.pop_front();
      accept_stream(std::move(done));
    }
    return st;
  }
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  bool existed = theirs ? id <= last_remote_id_ : id < next_id_;
  if (!existed) return fail(Errc::protocol_violation, "yamux frame for unknown stream");
  return nullptr;
}

awaitable<Result<void>> SessionImpl::read_payload(const std::shared_ptr<StreamState>& st, uint32_t len) {
  if (st->read_op && st->recv.empty() && !st->reset && !st->detached) {
    // A reader is waiting: its buffer takes the payload's first part without a stop in the
    // ring. The operation leaves the stream's state meanwhile, so no reset or session end can
    // complete it (and free the buffer) while bytes are still arriving in it.
    auto done = std::move(*st->read_op);
    st->read_op.reset();
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, st->read_buf.size()));
    if (auto r = co_await read_exact(*conn_, st->read_buf.first(n)); !r) {
      done(std::unexpected(Error(Errc::reset, r.error().full()).context("yamux session ended")));
      co_return std::unexpected(std::move(r).error());
    }
    st->recv_credit -= n;
    len -= n;
    consumed(*st, n);
    done(size_t{n});
    if (len == 0) co_return Result<void>{};
  }
  st->payload_arriving = true;
  auto [a, b] = st->recv.prepare(len);
  if (auto r = co_await read_exact(*conn_, a); !r) co_return std::unexpected(std::move(r).error());
  if (!b.empty()) {
    if (auto r = co_await read_exact(*conn_, b); !r) co_return std::unexpected(std::move(r).error());
  }
  st->recv.commit(len);
  st->payload_arriving = false;
  st->recv_credit -= len;
  if (st->reset || st->detached) {
    // Nobody will read it; a detached stream still returns the credit so the remote can finish.
    size_t n = st->recv.size();
    st->recv.clear();
    st->recv.release();
    if (st->detached && !st->reset) consumed(*st, n);
    co_return Result<void>{};
  }
  deliver(*st);
  co_return Result<void>{};
}

awaitable<Result<void>> SessionImpl::discard(uint32_t len) {
  uint8_t sink[kDiscardChunk];
  while (len > 0) {
    uint32_t n = std::min<uint32_t>(len, kDiscardChunk);
    if (auto r = co_await read_exact(*conn_, MutableBytesView(sink, n)); !r)
      co_return std::unexpected(std::move(r).error());
    len -= n;
  }
  co_return Result<void>{};
}

void SessionImpl::apply_flags(const std::shared_ptr<StreamState>& st, const FrameHeader& h) {
  if (h.has(flags::rst)) {
    fail_ops(*st, Error(Errc::reset, "yamux stream reset by remote"));
    const bool first = !st->reset;
    st->reset = true;
    forget(*st);
    if (first) {
      st->reset_by_remote = true;
      if (auto told = std::exchange(st->on_remote_reset, nullptr)) told();
    }
    return;
  }
  if (h.has(flags::fin) && !st->remote_fin) {
    st->remote_fin = true;
    deliver(*st);
    maybe_forget(*st);
  }
}

Result<void> SessionImpl::handle_ping(const FrameHeader& h) {
  if (h.has(flags::syn)) return queue_reply(make_header(FrameType::ping, flags::ack, 0, h.length));
  if (h.has(flags::ack)) {
    auto it = pings_.find(h.length);
    if (it == pings_.end()) return {};  // not ours, or already given up
    auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - it->second.sent);
    rtt_ = rtt;
    auto done = std::move(it->second.done);
    pings_.erase(it);
    if (done) (*done)(rtt);
    else rtt_probe_pending_ = false;
  }
  return {};
}

void SessionImpl::handle_go_away(const FrameHeader& h) {
  if (h.length == static_cast<uint32_t>(GoAwayCode::normal)) {
    // No new streams either way; the open ones may finish.
    remote_go_away_ = true;
    return;
  }
  std::string why = h.length == static_cast<uint32_t>(GoAwayCode::protocol_error)
                        ? "remote reports a protocol error"
                        : "remote reports an internal error";
  end(Error(Errc::reset, "yamux session ended by remote: " + why), std::nullopt);
}

// ---- streams ----

std::shared_ptr<StreamState> SessionImpl::new_stream(uint32_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  st->recv_window = config_.initial_window;
  st->recv_credit = config_.initial_window;
  st->send_window = config_.initial_window;
  st->last_update = Clock::now();
  streams_.emplace(id, st);
  stream_count_.store(streams_.size());
  return st;
}

ByteStreamPtr SessionImpl::make_user_stream(const std::shared_ptr<StreamState>& st) {
  return std::make_unique<Stream>(shared_from_this(), st);
}

void SessionImpl::open_stream(Completion<ByteStreamPtr> done) {
  if (ended_) return done(std::unexpected(ended_error(false)));
  if (remote_go_away_) return done(fail(Errc::closed, "yamux remote is going away"));
  if (streams_.size() >= config_.max_streams) return done(fail(Errc::limit_reached, "too many yamux streams"));
  if (next_id_ > std::numeric_limits<uint32_t>::max())
    return done(fail(Errc::limit_reached, "yamux stream ids exhausted"));
  auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  auto st = new_stream(id);
  queue(make_header(FrameType::window_update, flags::syn, id, 0));
  done(make_user_stream(st));
}

void SessionImpl::accept_stream(Completion<ByteStreamPtr> done) {
  while (!unaccepted_.empty()) {
    auto st = std::move(unaccepted_.front());
    unaccepted_.pop_front();
    if (st->reset) continue;  // reset by the remote before anyone took it
    queue(make_header(FrameType::window_update, flags::ack, st->id, 0));
    return done(make_user_stream(st));
  }
  if (ended_) return done(std::unexpected(ended_error(false)));
  acceptors_.push_back(std::move(done));
}

void SessionImpl::ping(Completion<std::chrono::nanoseconds> done) {
  if (ended_) return done(std::unexpected(ended_error(false)));
  uint32_t opaque = next_ping_++;
  pings_.insert_or_assign(opaque, PendingPing{Clock::now(), std::move(done)});
  queue(make_header(FrameType::ping, flags::syn, 0, opaque));
}

void SessionImpl::stream_read(const std::shared_ptr<StreamState>& st, MutableBytesView buf,
                              Completion<size_t> done) {
  if (st->read_op) return done(fail(Errc::invalid_input, "a yamux read is already pending"));
  if (buf.empty()) return done(size_t{0});
  st->read_buf = buf;
  st->read_op = std::move(done);
  deliver(*st);
}

// Completes a pending read if there is something to report.
void SessionImpl::deliver(StreamState& st) {
  if (!st.read_op) return;
  Result<size_t> r = fail(Errc::failed, "");
  if (!st.recv.empty()) {
    size_t n = st.recv.read(st.read_buf);
    // A drained buffer is given back: memory follows what a stream has in hand.
    if (!st.payload_arriving) st.recv.release();
    consumed(st, n);
    r = n;
  } else if (st.reset) {
    r = fail(Errc::reset, "yamux stream reset");
  } else if (st.remote_fin) {
    r = fail(Errc::eof, "yamux stream closed by remote");
  } else if (ended_) {
    r = std::unexpected(ended_error(true));
  } else {
    return;
  }
  auto done = std::move(*st.read_op);
  st.read_op.reset();
  done(std::move(r));
}

// Returns read bytes to the remote as credit, in updates of at least half a window. An update
// due within two round trips of the last one means the window, not the reader, limits the
// stream: then the window grows.
void SessionImpl::consumed(StreamState& st, size_t n) {
  if (n == 0 || st.remote_fin || st.reset || ended_) return;
  st.unreported += static_cast<uint32_t>(n);
  if (st.unreported < st.recv_window / 2) return;
  auto now = Clock::now();
  if (rtt_.count() > 0 && now - st.last_update < 2 * rtt_ && st.recv_window < config_.max_receive_window) {
    uint32_t grow = std::min(st.recv_window, config_.max_receive_window - st.recv_window);
    st.recv_window += grow;
    st.unreported += grow;
  }
  st.last_update = now;
  queue(make_header(FrameType::window_update, 0, st.id, st.unreported));
  st.recv_credit += st.unreported;
  st.unreported = 0;
  // The round trip of an idle connection understates it under load, when data queues in
  // the buffers on the way; measuring again while data flows lets the window catch up.
  probe_rtt();
}

void SessionImpl::probe_rtt() {
  if (rtt_probe_pending_) return;
  rtt_probe_pending_ = true;
  uint32_t opaque = next_ping_++;
  pings_.insert_or_assign(opaque, PendingPing{Clock::now(), std::nullopt});
  queue(make_header(FrameType::ping, flags::syn, 0, opaque));
}

void SessionImpl::stream_write(const std::shared_ptr<StreamState>& st, BytesView data, Completion<void> done) {
  if (st->write_op) return done(fail(Errc::invalid_input, "a yamux write is already pending"));
  if (st->reset) return done(fail(Errc::reset, "yamux stream reset"));
  if (ended_) return done(std::unexpected(ended_error(true)));
  if (st->local_fin) return done(fail(Errc::closed, "yamux stream closed for writing"));
  if (data.empty()) return done(Result<void>{});
  st->write_data = data;
  st->write_pos = 0;
  st->write_op = std::move(done);
  if (st->send_window > 0) schedule(st);
}

void SessionImpl::stream_close_write(const std::shared_ptr<StreamState>& st, Completion<void> done) {
  if (st->write_op) return done(fail(Errc::invalid_input, "a yamux write is still pending"));
  if (st->reset) return done(fail(Errc::reset, "yamux stream reset"));
  if (st->local_fin) return done(Result<void>{});
  if (ended_) return done(std::unexpected(ended_error(true)));
  st->local_fin = true;
  queue(make_header(FrameType::window_update, flags::fin, st->id, 0));
  maybe_forget(*st);
  done(Result<void>{});
}

void SessionImpl::watch_remote_reset(const std::shared_ptr<StreamState>& st, std::function<void()> told) {
  if (st->reset_by_remote) return told();
  if (!st->reset) st->on_remote_reset = std::move(told);
}

void SessionImpl::stream_reset(const std::shared_ptr<StreamState>& st) {
  st->on_remote_reset = nullptr;
  if (st->reset) return;
  st->reset = true;
  st->recv.clear();
  if (!st->payload_arriving) st->recv.release();
  if (st->in_table && !ended_) queue(make_header(FrameType::window_update, flags::rst, st->id, 0));
  fail_ops(*st, Error(Errc::reset, "yamux stream reset locally"));
  forget(*st);
}

void SessionImpl::stream_dropped(const std::shared_ptr<StreamState>& st) {
  st->detached = true;
  st->on_remote_reset = nullptr;
  if (!st->local_fin) return stream_reset(st);
  // Closed for writing: let the remote finish; whatever it still sends is dropped.
  size_t n = st->recv.size();
  st->recv.clear();
  if (!st->payload_arriving) st->recv.release();
  consumed(*st, n);
}

void SessionImpl::schedule(const std::shared_ptr<StreamState>& st) {
  if (st->scheduled) return;
  st->scheduled = true;
  ready_.push_back(st);
  wake_writer();
}

void SessionImpl::fail_ops(StreamState& st, const Error& e) {
  if (st.read_op) {
    auto done = std::move(*st.read_op);
    st.read_op.reset();
    done(std::unexpected(e));
  }
  if (st.write_op) {
    auto done = std::move(*st.write_op);
    st.write_op.reset();
    done(std::unexpected(e));
  }
}

void SessionImpl::forget(StreamState& st) {
  if (!st.in_table) return;
  st.in_table = false;
  streams_.erase(st.id);
  stream_count_.store(streams_.size());
}

void SessionImpl::maybe_forget(StreamState& st) {
  if (st.local_fin && st.remote_fin) forget(st);
}

// ---- writing ----

void SessionImpl::queue(const FrameHeader& h) {
  control_.push_back(h);
  wake_writer();
}

Result<void> SessionImpl::queue_reply(const FrameHeader& h) {
  if (control_.size() >= config_.max_queued_replies)
    return fail(Errc::limit_reached, "yamux remote does not read our replies");
  queue(h);
  return {};
}

void SessionImpl::wake_writer() {
  if (writer_idle_) wake_.cancel();
}

void SessionImpl::add_frame(const FrameHeader& h, BytesView payload) {
  uint8_t raw[kHeaderSize];
  encode_header(h, raw);
  batch_.insert(batch_.end(), raw, raw + kHeaderSize);
  batch_.insert(batch_.end(), payload.begin(), payload.end());
}

// Gathers control frames first, then data from the ready streams in turn. A stream gives one
// frame per turn while others wait, and as many as fit when it is alone. Payloads are copied
// into the batch: a stream's operation may then end (reset, deadline, session end) while the
// socket write still uses them.
size_t SessionImpl::fill_batch() {
  batch_.clear();
  // Room for what is queued, up to one batch, so the copy is made once.
  size_t want = control_.size() * kHeaderSize;
  for (const auto& st : ready_)
    if (st->write_op && !st->reset && !st->write_in_flight)
      want += kHeaderSize + std::min<uint64_t>(st->write_data.size() - st->write_pos, st->send_window);
  batch_.reserve(std::min(want, config_.write_batch + config_.max_frame_payload + kHeaderSize));
  // Short writes first; the rest keep their turns.
  std::stable_partition(ready_.begin(), ready_.end(), [&](const std::shared_ptr<StreamState>& st) {
    return st->write_op && st->write_data.size() - st->write_pos <= config_.prompt_write_bytes;
  });
  size_t frames = 0;
  auto room = [&] { return batch_.size() < config_.write_batch && frames < config_.max_batch_frames; };
  while (room()) {
    if (!control_.empty()) {
      add_frame(control_.front());
      control_.pop_front();
      ++frames;
      continue;
    }
    if (ready_.empty()) break;
    auto st = std::move(ready_.front());
    ready_.pop_front();
    st->scheduled = false;
    if (st->reset || !st->write_op || st->write_in_flight || st->send_window == 0) continue;
    bool last = false;
    do {
      size_t left = st->write_data.size() - st->write_pos;
      auto n = static_cast<uint32_t>(std::min<uint64_t>({left, st->send_window, config_.max_frame_payload}));
      add_frame(make_header(FrameType::data, 0, st->id, n), st->write_data.subspan(st->write_pos, n));
      st->send_window -= n;
      st->write_pos += n;
      ++frames;
      last = st->write_pos == st->write_data.size();
    } while (!last && st->send_window > 0 && ready_.empty() && control_.empty() && room());
    st->write_in_flight = true;
    in_flight_.push_back(BatchedWrite{std::move(st), last});
  }
  return frames;
}

void SessionImpl::finish_batch(bool written) {
  auto batched = std::move(in_flight_);
  in_flight_.clear();
  for (auto& b : batched) {
    StreamState& st = *b.stream;
    st.write_in_flight = false;
    if (!st.write_op) continue;  // already ended by a reset or the session's end
    if (written && b.last) {
      auto done = std::move(*st.write_op);
      st.write_op.reset();
      done(Result<void>{});
    } else if (ended_) {
      auto done = std::move(*st.write_op);
      st.write_op.reset();
      done(std::unexpected(ended_error(true)));
    } else if (st.send_window > 0) {
      schedule(b.stream);
    }
  }
}

// A socket write that takes longer than the stall time means a remote that stopped reading
// while its side keeps the connection up: nothing else would ever end the session.
void SessionImpl::watch_write() {
  const uint64_t write = ++writes_started_;
  if (config_.write_stall_timeout.count() <= 0) return;
  stall_.expires_after(config_.write_stall_timeout);
  stall_.async_wait([self = shared_from_this(), write](boost::system::error_code ec) {
    if (ec || write != self->writes_started_ || !self->writing_) return;
    self->end(Error(Errc::timeout, "yamux socket write made no progress"), std::nullopt);
    if (self->conn_) self->conn_->reset();
  });
}

awaitable<void> SessionImpl::write_loop() {
  auto self = shared_from_this();
  bool healthy = true;
  for (;;) {
    if (control_.empty() && ready_.empty()) {
      if (ended_) break;
      // An idle session holds no batch storage.
      Bytes().swap(batch_);
      writer_idle_ = true;
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      writer_idle_ = false;
      continue;
    }
    Result<void> r;
    if (fill_batch() > 0) {
      watch_write();
      writing_ = true;
      r = co_await conn_->write_all(batch_);
      writing_ = false;
      stall_.cancel();
    }
    if (!r) {
      healthy = false;
      end(std::move(r).error().context("yamux connection failed"), std::nullopt);
    }
    finish_batch(healthy);
    if (!healthy) break;
  }
  Bytes().swap(batch_);
  if (healthy) {
    (void)co_await conn_->close_write();
  }
  // A reader still waiting on a broken connection gets cut off now; after a clean GoAway
  // the remote has until the linger timer to close its side.
  bool graceful = healthy && end_reason_ && end_reason_->is(Errc::closed);
  if (reader_running_ && !graceful) conn_->reset();
  loop_finished();
}

// ---- ending ----

void SessionImpl::close() {
  closed_.store(true);
  asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

void SessionImpl::close_now() { end(Error(Errc::closed, "yamux session closed"), GoAwayCode::normal); }

void SessionImpl::end(Error why, std::optional<GoAwayCode> go_away) {
  if (ended_) return;
  ended_ = true;
  closed_.store(true);
  end_reason_ = std::move(why);
  control_.clear();
  for (auto& st : ready_) st->scheduled = false;
  ready_.clear();
  if (go_away) queue(make_header(FrameType::go_away, 0, 0, static_cast<uint32_t>(*go_away)));
  wake_writer();
  // Neither loop may wait forever on a remote that stops reading or never closes.
  linger_.expires_after(config_.close_timeout);
  linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && self->loops_running_ > 0 && self->conn_) self->conn_->reset();
  });

  auto e = ended_error(true);
  auto session_e = ended_error(false);
  auto streams = std::move(streams_);
  streams_.clear();
  stream_count_.store(0);
  for (auto& [id, st] : streams) {
    st->in_table = false;
    fail_ops(*st, e);
  }
  unaccepted_.clear();
  auto acceptors = std::move(acceptors_);
  acceptors_.clear();
  for (auto& done : acceptors) done(std::unexpected(session_e));
  auto pings = std::move(pings_);
  pings_.clear();
  for (auto& [opaque, p] : pings)
    if (p.done) (*p.done)(std::unexpected(session_e));
}

// Streams report the end as a reset (never as eof, which would pass for a clean finish);
// session calls report the cause itself.
Error SessionImpl::ended_error(bool for_stream) const {
  Error reason = end_reason_ ? *end_reason_ : Error(Errc::closed, "yamux session ended");
  if (!for_stream) return reason;
  Errc code = reason.is(Errc::closed) ? Errc::closed : Errc::reset;
  return Error(code, reason.full()).context("yamux session ended");
}

void SessionImpl::loop_finished() {
  if (--loops_running_ == 0) {
    linger_.cancel();
    conn_.reset();  // both loops are done with it: release the connection now
  }
}

// ---- public face ----

namespace {

// Dropping the session handle ends the session; streams keep only the state they need to fail.
class SessionHandle final : public Session {
 public:
  explicit SessionHandle(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
  ~SessionHandle() override { impl_->close(); }

  awaitable<Result<ByteStreamPtr>> open_stream() override {
    return run_on<ByteStreamPtr>(impl_->strand(), [s = impl_](Completion<ByteStreamPtr> done) mutable {
      s->open_stream(std::move(done));
    });
  }
  awaitable<Result<ByteStreamPtr>> accept_stream() override {
    return run_on<ByteStreamPtr>(impl_->strand(), [s = impl_](Completion<ByteStreamPtr> done) mutable {
      s->accept_stream(std::move(done));
    });
  }
  awaitable<Result<std::chrono::nanoseconds>> ping() override {
    return run_on<std::chrono::nanoseconds>(
        impl_->strand(), [s = impl_](Completion<std::chrono::nanoseconds> done) mutable { s->ping(std::move(done)); });
  }
  void close() override { impl_->close(); }
  bool is_closed() const override { return impl_->is_closed(); }
  size_t stream_count() const override { return impl_->stream_count(); }

 private:
  std::shared_ptr<SessionImpl> impl_;
};

}  // namespace

std::shared_ptr<Session> Session::create(asio::any_io_executor executor, ByteStreamPtr secured, bool is_client,
                                         Config config) {
  auto impl = std::make_shared<SessionImpl>(std::move(executor), std::move(secured), is_client, config);
  impl->start();
  return std::make_shared<SessionHandle>(std::move(impl));
}

}  // namespace libp2p::yamux
