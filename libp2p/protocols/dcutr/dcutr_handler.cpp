/*
 * Runs the hole punch exchanges of one relayed connection, one at a time, in coroutines that hold
 * the shared State and not the Handler. The initiator starts in the constructor and again on
 * RetryAttempt; the responder starts on an inbound stream. Either one marks State busy before it
 * is spawned, emits a DialRequest or an ExchangeFailed, then calls finish. Closing sets a flag
 * that the coroutines test after every wait, so they emit nothing afterwards.
 */
#include "libp2p/protocols/dcutr/dcutr_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/core/stream_deadline.hpp"
#include "libp2p/protocols/dcutr/hole_punch_exchange.hpp"

namespace libp2p::dcutr {

namespace asio = boost::asio;

// Shared with the coroutines the handler starts, which may outlive it.
struct Handler::State {
  // Members are initialised in declaration order, so ctx must stay declared ahead of timer, which
  // takes its executor from it.
  State(swarm::HandlerContextPtr c, HandlerRole r, Config cfg, AddressSource a)
      : ctx(std::move(c)), role(r), config(cfg), our_addrs(std::move(a)), timer(ctx->executor()) {}

  swarm::HandlerContextPtr ctx;
  HandlerRole role;
  Config config;
  AddressSource our_addrs;
  asio::steady_timer timer;
  bool busy = false;  // one exchange at a time per connection
  bool closed = false;

  void emit(std::any e) {
    if (!closed) ctx->emit(std::move(e));
  }
  // Clears busy before the notification, so a keep_alive() call made in response already returns
  // false.
  void finish() {
    busy = false;
    if (!closed) ctx->keep_alive_changed();
  }
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

awaitable<void> run_initiator(StatePtr st) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  if (st->closed) co_return;
  if (!opened) {
    st->emit(ExchangeFailed{std::move(opened).error().context("opening hole punch stream")});
    co_return st->finish();
  }
  auto& s = *opened->stream;
  // Fetched anew for each exchange, so a retry offers the current addresses; the local outlives
  // the exchange, which only borrows it.
  auto addrs = st->our_addrs();
  // One deadline spans the whole exchange, not each message.
  auto outcome = co_await with_deadline(s, st->config.exchange_timeout, initiate_hole_punch(s, addrs), "hole punch exchange");
  if (st->closed) co_return;
  if (!outcome) {
    s.reset();
    st->emit(ExchangeFailed{std::move(outcome).error()});
    co_return st->finish();
  }
  // The remote dials when SYNC arrives, half a round trip from now: dialling then makes
  // the two SYNs cross, which is what opens both NATs.
  st->timer.expires_after(outcome->rtt / 2);
  boost::system::error_code ec;
  // Cancelling the timer ends this wait with an error code instead of an exception; the closed
  // check below then stops the dial.
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (st->closed) co_return;
  st->emit(DialRequest{std::move(outcome->remote_addrs)});
  st->finish();
}

awaitable<void> run_responder(StatePtr st, swarm::NegotiatedStream in) {
  auto& s = *in.stream;
  auto addrs = st->our_addrs();
  auto remote = co_await with_deadline(s, st->config.exchange_timeout, answer_hole_punch(s, addrs), "hole punch exchange");
  if (st->closed) co_return;
  if (!remote) {
    s.reset();
    st->emit(ExchangeFailed{std::move(remote).error()});
  } else {
    // No delay here: SYNC has just arrived, while the initiator is still waiting out its half
    // round trip.
    st->emit(DialRequest{std::move(*remote)});
  }
  st->finish();
}

void start_initiator(const StatePtr& st) {
  if (st->busy || st->closed) return;
  // Set before spawning, so a repeated RetryAttempt is dropped while this exchange runs.
  st->busy = true;
  asio::co_spawn(st->ctx->executor(), run_initiator(st), asio::detached);
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, HandlerRole role, Config config, AddressSource our_addrs)
    : state_(std::make_shared<State>(std::move(context), role, config, std::move(our_addrs))) {
  if (role == HandlerRole::initiator) start_initiator(state_);
}

// Running coroutines keep State alive, so it must be marked closed here to stop them emitting.
Handler::~Handler() { on_connection_closed(); }

std::vector<std::string> Handler::inbound_protocols() const {
  if (state_->role == HandlerRole::responder) return {std::string(kProtocolId)};
  return {};
}

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  // Only a responder with no exchange running accepts a stream; otherwise the reset tells the
  // remote at once.
  if (state_->role != HandlerRole::responder || state_->busy || state_->closed) {
    stream.stream->reset();
    return;
  }
  state_->busy = true;
  asio::co_spawn(state_->ctx->executor(), run_responder(state_, std::move(stream)), asio::detached);
}

void Handler::on_behaviour_event(std::any event) {
  if (std::any_cast<RetryAttempt>(&event) && state_->role == HandlerRole::initiator) start_initiator(state_);
}

bool Handler::keep_alive() const { return state_->busy; }

void Handler::on_connection_closed() {
  if (state_->closed) return;
  // Set before the cancel, so the resumed initiator finds it. The destructor may call this a
  // second time, which does nothing.
  state_->closed = true;
  state_->timer.cancel();
}

}  // namespace libp2p::dcutr
