#pragma once
// The swarm's record of one established connection (internal to the swarm).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::swarm {

// Counts the streams handed out on a connection; the last one to go tells the swarm.
struct StreamCounter {
  std::atomic<size_t> open{0};
  std::function<void()> on_all_closed;  // posts to the swarm strand; set once, before use
};

// A stream that keeps its connection busy while it lives.
class CountedStream final : public ByteStream {
 public:
  CountedStream(ByteStreamPtr inner, std::shared_ptr<StreamCounter> counter);
  ~CountedStream() override;
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> write_all(BytesView data) override { return inner_->write_all(data); }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<StreamCounter> counter_;
};

// Which member takes an inbound protocol; fixed once the handlers exist, then read from
// the connection strand too.
struct ProtocolRoute {
  std::string protocol;
  size_t member;
};

struct Connection {
  ConnectionId id;
  PeerId peer;
  Endpoint endpoint;
  bool limited = false;
  boost::asio::any_io_executor strand;  // socket, Noise and yamux
  std::shared_ptr<yamux::Session> session;
  std::shared_ptr<StreamCounter> streams = std::make_shared<StreamCounter>();
  std::shared_ptr<const std::vector<ProtocolRoute>> routes;
  std::atomic<size_t> negotiating_inbound{0};  // connection strand

  // Swarm strand only from here on.
  std::vector<ConnectionHandlerPtr> handlers;  // by member; null where a member has none
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::unique_ptr<boost::asio::steady_timer> idle_timer;

  Connection(ConnectionId i, PeerId p, Endpoint e, bool lim, boost::asio::any_io_executor s,
             std::shared_ptr<yamux::Session> sess)
      : id(i), peer(std::move(p)), endpoint(std::move(e)), limited(lim), strand(std::move(s)), session(std::move(sess)) {}
};

}  // namespace libp2p::swarm
