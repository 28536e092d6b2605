/*
 * Runs each outbound request as a coroutine on a stream of its own. on_behaviour_event counts the
 * request in and spawns run_request, which opens the stream, runs exchange under a deadline,
 * counts the request out and emits a RequestOutcome. Handler and coroutines share one State; once
 * its closed flag is set, requests still running end without emitting.
 */
#include "libp2p/protocols/rendezvous/rendezvous_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/core/stream_deadline.hpp"

namespace libp2p::rendezvous {

namespace asio = boost::asio;

// Shared with the request coroutines, which may outlive the handler.
struct Handler::State {
  State(swarm::HandlerContextPtr c, Config cfg) : ctx(std::move(c)), config(cfg) {}
  swarm::HandlerContextPtr ctx;
  Config config;
  // Requests spawned and not yet ended; keep_alive holds while this is above zero.
  size_t inflight = 0;
  bool closed = false;
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

awaitable<Result<pb::Message>> exchange(ByteStream& s, const OutboundRequest& req, size_t max_size) {
  LIBP2P_CO_CHECK(co_await write_message(s, req.message));
  // Ends our direction only; the answer can still be read.
  LIBP2P_CO_CHECK(co_await s.close_write());
  if (!req.expects_response) co_return pb::Message{};
  co_return co_await read_message(s, max_size);
}

awaitable<void> run_request(StatePtr st, OutboundRequest req) {
  Result<pb::Message> outcome = fail(Errc::closed, "connection closed");
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  if (!opened) {
    outcome = fail(std::move(opened).error());
  } else {
    auto& s = *opened->stream;
    outcome = co_await with_deadline(s, st->config.request_timeout, exchange(s, req, st->config.max_message_size),
                                     "rendezvous request");
    if (!outcome) s.reset();
  }
  // Must come before keep_alive_changed, so that keep_alive already answers with the new count.
  --st->inflight;
  if (st->closed) co_return;
  if (!outcome) outcome.error().context("rendezvous");
  st->ctx->emit(RequestOutcome{req.id, std::move(outcome)});
  st->ctx->keep_alive_changed();
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, Config config)
    : state_(std::make_shared<State>(std::move(context), config)) {}

// Running coroutines keep State alive through their own pointer, so they have to be told that the
// handler is gone.
Handler::~Handler() { on_connection_closed(); }

void Handler::on_behaviour_event(std::any event) {
  auto* req = std::any_cast<OutboundRequest>(&event);
  if (!req || state_->closed) return;
  ++state_->inflight;
  asio::co_spawn(state_->ctx->executor(), run_request(state_, std::move(*req)), asio::detached);
}

bool Handler::keep_alive() const { return state_->inflight > 0; }

void Handler::on_connection_closed() { state_->closed = true; }

}  // namespace libp2p::rendezvous
