#include "libp2p/protocols/kad/kad_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/protocols/kad/kad_framing.hpp"
#include "libp2p/protocols/kad/stream_timeout.hpp"

namespace libp2p::kad {

struct Handler::State {
  swarm::HandlerContextPtr ctx;
  std::shared_ptr<HandlerShared> shared;
  size_t inbound_active = 0;
  size_t outbound_active = 0;
  bool confirmed = false;
  bool closed = false;
};

namespace {

awaitable<void> serve_stream(std::shared_ptr<Handler::State> st, ByteStreamPtr s) {
  ++st->inbound_active;
  const size_t max = st->shared->max_message_size;
  const auto limit = st->shared->request_timeout;
  for (;;) {
    // A stream that sends nothing for a request's time is closed, so idle streams cannot pile up.
    auto msg = co_await with_timeout(*s, limit, read_message(*s, max), "kademlia request");
    if (!msg || !*msg || st->closed) {
      // A malformed or oversized request costs the peer this stream only.
      if (!msg) s->reset();
      break;
    }
    auto& serve = st->shared->serve;
    if (!serve) break;
    auto response = serve(st->ctx->peer(), **msg);
    if (!response) {
      s->reset();
      break;
    }
    if (!*response) continue;
    auto w = co_await with_timeout(*s, limit, write_message(*s, **response, max), "kademlia response");
    if (!w) break;
  }
  (void)co_await s->close_write();
  --st->inbound_active;
  if (!st->closed) st->ctx->keep_alive_changed();
}

awaitable<Result<std::optional<KadMessage>>> run_exchange(std::shared_ptr<Handler::State> st, const HandlerRequest& req) {
  const auto& shared = *st->shared;
  std::vector<std::string> protocols{shared.protocol_id};  // not braced inside co_await: g++ 12 miscompiles it
  LIBP2P_CO_TRY(auto ns, co_await st->ctx->open_stream(std::move(protocols)));
  if (!st->confirmed && !st->closed) {
    st->confirmed = true;
    st->ctx->emit(ProtocolConfirmed{});
  }
  ByteStream& s = *ns.stream;
  auto w = co_await with_timeout(s, shared.request_timeout, write_message(s, req.message, shared.max_message_size),
                                 "kademlia request");
  if (!w) co_return fail(std::move(w).error());
  if (!req.expects_response) {
    (void)co_await s.close_write();
    co_return std::optional<KadMessage>{};
  }
  auto r = co_await with_timeout(s, shared.request_timeout, read_message(s, shared.max_message_size),
                                 "kademlia response");
  if (!r) co_return fail(std::move(r).error());
  if (!*r) co_return fail(Errc::eof, "stream closed before the kademlia response");
  (void)co_await s.close_write();
  co_return std::move(*r);
}

awaitable<void> send_request(std::shared_ptr<Handler::State> st, HandlerRequest req) {
  ++st->outbound_active;
  auto result = co_await run_exchange(st, req);
  --st->outbound_active;
  if (st->closed) co_return;
  if (!result && result.error().is(Errc::unsupported)) st->ctx->emit(ProtocolUnsupported{});
  st->ctx->emit(HandlerResponse{req.id, std::move(result)});
  st->ctx->keep_alive_changed();
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, std::shared_ptr<HandlerShared> shared)
    : state_(std::make_shared<State>(State{std::move(context), std::move(shared)})) {}

Handler::~Handler() { state_->closed = true; }

std::vector<std::string> Handler::inbound_protocols() const {
  if (!state_->shared->server) return {};
  return {state_->shared->protocol_id};
}

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  // Switched to client mode since the connection opened, or too many streams at once.
  if (!state_->shared->server || state_->inbound_active >= state_->shared->max_inbound_streams) {
    stream.stream->reset();
    return;
  }
  boost::asio::co_spawn(state_->ctx->executor(), serve_stream(state_, std::move(stream.stream)),
                        boost::asio::detached);
}

void Handler::on_behaviour_event(std::any event) {
  if (std::any_cast<ModeSwitched>(&event)) {
    state_->ctx->inbound_protocols_changed();
    return;
  }
  auto* req = std::any_cast<HandlerRequest>(&event);
  if (!req) return;
  boost::asio::co_spawn(state_->ctx->executor(), send_request(state_, std::move(*req)), boost::asio::detached);
}

bool Handler::keep_alive() const { return state_->outbound_active > 0 || state_->inbound_active > 0; }

void Handler::on_connection_closed() { state_->closed = true; }

}  // namespace libp2p::kad
