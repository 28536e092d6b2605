#pragma once
// The user's handle on one yamux stream. Usable from any executor: every operation runs on the
// session's strand and completes on the caller's executor.

#include "libp2p/muxer/yamux/session_impl.hpp"

namespace libp2p::yamux {

class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<SessionImpl> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)), id_(state_->id) {}
  // Resets the stream unless it was closed for writing.
  ~Stream() override;

  awaitable<Result<size_t>> read_some(MutableBytesView buf) override;
  awaitable<Result<void>> write_all(BytesView data) override;
  awaitable<Result<void>> close_write() override;
  void reset() override;
  // Calls `told` (on the session's strand, once) when the remote resets the stream; not when
  // it only closes its side, nor after this side reset it or the session ended.
  void watch_remote_reset(std::function<void()> told);

  uint32_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<StreamState> state_;
  uint32_t id_;
};

}  // namespace libp2p::yamux
