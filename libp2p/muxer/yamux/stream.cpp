/*
 * Forwards each call on a stream handle to the session's strand, the one place where the shared
 * stream state may be touched.
 */
#include "libp2p/muxer/yamux/stream.hpp"

namespace libp2p::yamux {

Stream::~Stream() {
  // Captures copies of both pointers, not `this`: the handle is already gone when the closure
  // runs.
  boost::asio::post(session_->strand(), [s = session_, st = state_] { s->stream_dropped(st); });
}

awaitable<Result<size_t>> Stream::read_some(MutableBytesView buf) {
  return run_on<size_t>(session_->strand(), [s = session_, st = state_, buf](Completion<size_t> done) mutable {
    s->stream_read(st, buf, std::move(done));
  });
}

awaitable<Result<void>> Stream::write_all(BytesView data) {
  // Only the view is captured, so the caller's bytes must stay valid until the write completes.
  return run_on<void>(session_->strand(), [s = session_, st = state_, data](Completion<void> done) mutable {
    s->stream_write(st, data, std::move(done));
  });
}

awaitable<Result<void>> Stream::close_write() {
  return run_on<void>(session_->strand(), [s = session_, st = state_](Completion<void> done) mutable {
    s->stream_close_write(st, std::move(done));
  });
}

void Stream::reset() {
  // Returns before the reset has taken effect, and nothing reports when it has.
  boost::asio::post(session_->strand(), [s = session_, st = state_] { s->stream_reset(st); });
}

void Stream::watch_remote_reset(std::function<void()> told) {
  // Without `mutable` the captured callback would be const, and std::move would copy it.
  boost::asio::post(session_->strand(), [s = session_, st = state_, told = std::move(told)]() mutable {
    s->watch_remote_reset(st, std::move(told));
  });
}

}  // namespace libp2p::yamux
