/*
 * Runs both sides of AutoNAT on one connection as coroutines that share a State. StartProbe opens
 * a stream, exchanges request and response, and emits a ProbeOutcome. An inbound stream is read,
 * reported under a fresh token, then parked on a timer until AnswerDial brings that token back,
 * the wait expires or the connection closes. State has no lock, so calls into the handler and its
 * coroutines must not run concurrently. After each wait the coroutines must allow for the closed
 * flag having been set.
 */
#include "libp2p/protocols/autonat/autonat_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "libp2p/core/stream_deadline.hpp"

namespace libp2p::autonat {

namespace asio = boost::asio;

namespace {

// Requests a client may have waiting on one connection; a well-behaved one has at most one.
constexpr size_t kMaxInboundStreams = 2;

// A client's stream waiting for the member's verdict; the timer doubles as the signal.
struct PendingAnswer {
  explicit PendingAnswer(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<DialResponse> response;
};

}  // namespace

// Shared with the coroutines the handler starts, which may outlive it.
struct Handler::State {
  State(swarm::HandlerContextPtr c, const Config& cfg) : ctx(std::move(c)), config(cfg) {}

  swarm::HandlerContextPtr ctx;
  Config config;
  bool closed = false;
  // Starting at 1 means an AnswerDial left at its default token of 0 matches no stream.
  uint64_t next_token = 1;
  size_t inbound = 0;  // client streams being served
  std::unordered_map<uint64_t, std::shared_ptr<PendingAnswer>> pending;

  void emit(std::any e) {
    if (!closed) ctx->emit(std::move(e));
  }
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

// The request is taken by value so that its bytes live in this coroutine's frame across the
// awaits. Only the write side is closed after sending, since the response still has to arrive on
// the same stream.
awaitable<Result<DialResponse>> exchange(ByteStream& s, Bytes request) {
  LIBP2P_CO_CHECK(co_await write_length_prefixed(s, request));
  LIBP2P_CO_CHECK(co_await s.close_write());
  LIBP2P_CO_TRY(auto body, co_await read_length_prefixed(s, kMaxMessageSize));
  LIBP2P_CO_TRY(auto msg, decode_message(body, kMaxMessageSize));
  auto* res = std::get_if<DialResponse>(&msg);
  if (!res) co_return fail(Errc::protocol_violation, "autonat server answered with a dial request");
  co_return std::move(*res);
}

awaitable<void> run_probe(StatePtr st, StartProbe probe) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  if (st->closed) co_return;
  if (!opened) {
    st->emit(ProbeOutcome{probe.probe_id, fail(std::move(opened).error().context("autonat stream"))});
    co_return;
  }
  auto& s = *opened->stream;
  Message request = std::move(probe.request);
  auto r = co_await with_deadline(s, st->config.timeout, exchange(s, encode_message(request)), "autonat request");
  // A failed exchange may stop halfway through a message, so the stream is reset; the failure
  // itself still goes out as the probe's outcome.
  if (!r) s.reset();
  st->emit(ProbeOutcome{probe.probe_id, std::move(r)});
}

awaitable<Result<DialRequest>> read_request(ByteStream& s) {
  LIBP2P_CO_TRY(auto body, co_await read_length_prefixed(s, kMaxMessageSize));
  LIBP2P_CO_TRY(auto msg, decode_message(body, kMaxMessageSize));
  auto* req = std::get_if<DialRequest>(&msg);
  if (!req) co_return fail(Errc::protocol_violation, "autonat client sent a dial response");
  co_return std::move(*req);
}

awaitable<void> write_response(ByteStream& s, const DialResponse& response) {
  Message m = response;
  auto bytes = encode_message(m);
  auto w = co_await write_length_prefixed(s, bytes);
  if (!w) {
    s.reset();
    co_return;
  }
  (void)co_await s.close_write();
}

awaitable<void> serve_stream(StatePtr st, ByteStream& s) {
  auto req = co_await with_deadline(s, st->config.timeout, read_request(s), "autonat request");
  if (st->closed) {
    s.reset();
    co_return;
  }
  if (!req) {
    // A request that arrived whole but made no sense gets a reason; a broken stream does not.
    if (req.error().is(Errc::protocol_violation)) {
      DialResponse bad{ResponseStatus::bad_request, req.error().message(), std::nullopt};
      co_await write_response(s, bad);
    } else {
      s.reset();
    }
    co_return;
  }
  uint64_t token = st->next_token++;
  // Registered before the emit below, so that an answer arriving during that call already finds
  // its token.
  auto pending = std::make_shared<PendingAnswer>(st->ctx->executor());
  st->pending[token] = pending;
  // The member answers well within this, after its own dial-back; it bounds a lost answer.
  pending->timer.expires_after(st->config.timeout * 2);
  st->emit(DialRequestReceived{token, std::move(*req), st->ctx->endpoint().remote_addr, st->ctx->limited()});
  boost::system::error_code ec;
  // The answer may have been stored during the emit. Its cancel then had no waiter to wake, and
  // waiting now would last the full two timeouts, 60 seconds by default.
  if (!pending->response) co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Erasing first makes a late or repeated answer for this token a no-op. The local pointer keeps
  // the response alive for the write below.
  st->pending.erase(token);
  // The error code is not consulted: cancelling serves both an answer and a close, so the closed
  // flag and the stored response tell them apart from an expired wait.
  if (st->closed || !pending->response) {
    s.reset();
    co_return;
  }
  co_await write_response(s, *pending->response);
}

// Owns the stream while serve_stream works on a reference to it, and gives the slot back in one
// place whichever way serve_stream returns.
awaitable<void> serve(StatePtr st, swarm::NegotiatedStream in) {
  co_await serve_stream(st, *in.stream);
  --st->inbound;
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, const Config& config)
    : state_(std::make_shared<State>(std::move(context), config)) {}

Handler::~Handler() { on_connection_closed(); }

std::vector<std::string> Handler::inbound_protocols() const { return {std::string(kProtocolId)}; }

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  // With two streams being served, a third is reset at once, before it is counted.
  if (state_->closed || state_->inbound >= kMaxInboundStreams) {
    stream.stream->reset();
    return;
  }
  ++state_->inbound;
  asio::co_spawn(state_->ctx->executor(), serve(state_, std::move(stream)), asio::detached);
}

void Handler::on_behaviour_event(std::any event) {
  if (state_->closed) return;
  if (auto* p = std::any_cast<StartProbe>(&event)) {
    asio::co_spawn(state_->ctx->executor(), run_probe(state_, std::move(*p)), asio::detached);
  } else if (auto* a = std::any_cast<AnswerDial>(&event)) {
    auto it = state_->pending.find(a->token);
    if (it == state_->pending.end()) return;
    it->second->response = std::move(a->response);
    it->second->timer.cancel();
  }
}

// Also called by the destructor, where the flag makes a second call harmless. Cancelling only
// queues the waiters' wake-up, so none of them erases from the map during this loop; each resets
// its own stream when it resumes.
void Handler::on_connection_closed() {
  if (state_->closed) return;
  state_->closed = true;
  for (auto& [token, p] : state_->pending) p->timer.cancel();
}

}  // namespace libp2p::autonat
