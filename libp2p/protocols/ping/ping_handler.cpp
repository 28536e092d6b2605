#include "libp2p/protocols/ping/ping_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/protocols/ping/ping_event.hpp"
#include "libp2p/protocols/ping/ping_exchange.hpp"
#include "libp2p/core/stream_deadline.hpp"

namespace libp2p::ping {

namespace asio = boost::asio;

// Two concurrent inbound streams cover a pinger that replaced its stream before we saw
// the old one end; more than that from one connection is not a pinger we need to serve.
inline constexpr size_t kMaxInboundStreams = 2;

// Shared with the coroutines the handler starts, which may outlive it.
struct Handler::State {
  State(swarm::HandlerContextPtr c, Config cfg) : ctx(std::move(c)), config(cfg), timer(ctx->executor()) {}

  swarm::HandlerContextPtr ctx;
  Config config;
  asio::steady_timer timer;
  size_t inbound = 0;
  bool closed = false;

  void emit(Result<std::chrono::nanoseconds> r) {
    if (!closed) ctx->emit(Event{ctx->peer(), ctx->connection_id(), std::move(r)});
  }
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

// One round on a fresh stream, closed again once the echo is back. No stream is kept between
// rounds: peers may reset a ping stream that stays idle (js-libp2p does so after 10 s, sooner
// than our interval), and a reused stream would then fail the next round of a healthy
// connection.
awaitable<Result<std::chrono::nanoseconds>> ping_on_new_stream(StatePtr st) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  if (!opened) co_return fail(std::move(opened).error().context("ping"));
  auto& s = *opened->stream;
  auto round = [](ByteStream& s) -> awaitable<Result<std::chrono::nanoseconds>> {
    LIBP2P_CO_TRY(auto rtt, co_await ping_round(s));
    if (auto c = co_await s.close_write(); !c) co_return fail(std::move(c).error().context("ping close"));
    co_return rtt;
  };
  auto rtt = co_await with_deadline(s, st->config.timeout, round(s), "ping");
  if (!rtt) s.reset();
  co_return rtt;
}

awaitable<void> ping_loop(StatePtr st) {
  for (;;) {
    auto rtt = co_await ping_on_new_stream(st);
    if (st->closed) co_return;
    // A peer that does not speak ping will not learn it; asking again won't help.
    const bool unsupported = !rtt && rtt.error().is(Errc::unsupported);
    if (!rtt || st->config.report_successful_rounds) st->emit(std::move(rtt));
    if (unsupported) co_return;
    st->timer.expires_after(st->config.interval);
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed) co_return;
  }
}

awaitable<void> answer_loop(StatePtr st, swarm::NegotiatedStream in) {
  auto r = co_await answer_pings(*in.stream);
  if (!r) in.stream->reset();
  --st->inbound;
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, Config config)
    : state_(std::make_shared<State>(std::move(context), config)) {
  asio::co_spawn(state_->ctx->executor(), ping_loop(state_), asio::detached);
}

Handler::~Handler() { on_connection_closed(); }

std::vector<std::string> Handler::inbound_protocols() const { return {std::string(kProtocolId)}; }

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  if (state_->inbound >= kMaxInboundStreams) {
    stream.stream->reset();
    return;
  }
  ++state_->inbound;
  asio::co_spawn(state_->ctx->executor(), answer_loop(state_, std::move(stream)), asio::detached);
}

void Handler::on_connection_closed() {
  if (state_->closed) return;
  state_->closed = true;
  state_->timer.cancel();
}

}  // namespace libp2p::ping
