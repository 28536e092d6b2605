#pragma once
// The one-time way back to a peer that sent us a request. Dropping the channel without
// answering tells the exchange that no response will come (ResponseOmission).

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/request_response/request_id.hpp"

namespace libp2p::request_response {

// Shared by the inbound exchange (which waits on `wakeup`) and the channel. Touched only
// on the swarm strand.
template <class Resp>
struct ResponseSlot {
  explicit ResponseSlot(boost::asio::any_io_executor ex) : wakeup(std::move(ex)) {}
  boost::asio::steady_timer wakeup;
  std::optional<Resp> response;
  bool dropped = false;  // the channel went away unanswered
  bool closed = false;   // the exchange can no longer send (failed, timed out, connection gone)

  void wake() { wakeup.cancel(); }
};

template <class Resp>
class ResponseChannel {
 public:
  ResponseChannel(InboundRequestId id, PeerId peer, std::shared_ptr<ResponseSlot<Resp>> slot)
      : id_(id), peer_(std::move(peer)), slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& o) noexcept {
    if (this != &o) {
      abandon();
      id_ = o.id_;
      peer_ = std::move(o.peer_);
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel() { abandon(); }

  InboundRequestId request_id() const noexcept { return id_; }
  const PeerId& peer() const noexcept { return peer_; }
  // False once the requester's stream can no longer take an answer.
  bool is_open() const noexcept { return slot_ && !slot_->closed && !slot_->response; }

  // Hands the response to the exchange; gives it back when the channel is not open.
  std::optional<Resp> send(Resp response) {
    if (!is_open()) return response;
    slot_->response = std::move(response);
    slot_->wake();
    slot_.reset();
    return std::nullopt;
  }

 private:
  void abandon() {
    if (!slot_) return;
    if (!slot_->response) {
      slot_->dropped = true;
      slot_->wake();
    }
    slot_.reset();
  }

  InboundRequestId id_;
  PeerId peer_;
  std::shared_ptr<ResponseSlot<Resp>> slot_;
};

}  // namespace libp2p::request_response
