/*
 * Answers inbound echo streams and keeps, per connection, the context through which a test can
 * open its own. make_handler serves connections of both directions: it stores the context and
 * returns an EchoHandler, which runs serve_echo in a detached coroutine for each stream.
 * ConnectionClosed removes the entry again.
 */
#include "tests/interop/echo_member.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/interop/echo_protocol.hpp"

namespace interop {

namespace swarm = libp2p::swarm;

namespace {

class EchoHandler final : public swarm::ConnectionHandler {
 public:
  explicit EchoHandler(swarm::HandlerContextPtr context) : context_(std::move(context)) {}

  std::vector<std::string> inbound_protocols() const override { return {std::string(kEchoProtocol)}; }

  void on_inbound_stream(swarm::NegotiatedStream stream) override {
    // The coroutine owns the stream, so it may outlive this handler.
    boost::asio::co_spawn(
        context_->executor(),
        [s = std::move(stream.stream)]() -> libp2p::awaitable<void> {
          // Nobody awaits this coroutine, so a reset is the only way the remote side learns of the
          // failure.
          if (!co_await serve_echo(*s)) s->reset();
        },
        boost::asio::detached);
  }

 private:
  swarm::HandlerContextPtr context_;
};

}  // namespace

swarm::HandlerContextPtr EchoMember::context_for(const libp2p::PeerId& peer) const {
  // A peer may have several connections; the first open one found is used, in no fixed order.
  for (const auto& [id, ctx] : contexts_)
    if (ctx->peer() == peer && !ctx->is_closed()) return ctx;
  return nullptr;
}

libp2p::Result<swarm::ConnectionHandlerPtr> EchoMember::handle_established_inbound_connection(
    const swarm::EstablishedConnection& c) {
  return make_handler(c);
}

libp2p::Result<swarm::ConnectionHandlerPtr> EchoMember::handle_established_outbound_connection(
    const swarm::EstablishedConnection& c) {
  return make_handler(c);
}

libp2p::Result<swarm::ConnectionHandlerPtr> EchoMember::make_handler(const swarm::EstablishedConnection& c) {
  // Keyed by connection, not peer, so closing one of two links keeps the other.
  contexts_.insert_or_assign(c.connection_id, c.context);
  return std::make_unique<EchoHandler>(c.context);
}

void EchoMember::on_swarm_event(const swarm::FromSwarm& event) {
  if (auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) contexts_.erase(closed->connection_id);
}

}  // namespace interop
