/*
 * Runs the identify exchanges of one connection as detached coroutines that share a State. A
 * request loop starts with the handler; each inbound stream that is accepted gets a coroutine that
 * answers a request or takes a push, and each order to push gets one that sends. Answers and
 * pushes from the peer both update State::remote, the base onto which later partial pushes are
 * merged. Closing sets a flag that the coroutines test when they resume, so they stop without
 * reporting, and the shared pointer keeps State alive until the last one ends.
 */
#include "libp2p/protocols/identify/identify_handler.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/protocols/identify/identify_codec.hpp"
#include "libp2p/protocols/identify/identify_events.hpp"
#include "libp2p/protocols/identify/identify_exchange.hpp"
#include "libp2p/protocols/identify/push_budget.hpp"
#include "libp2p/core/stream_deadline.hpp"

namespace libp2p::identify {

namespace asio = boost::asio;

// Shared with the coroutines the handler starts, which may outlive it.
struct Handler::State {
  // Members are initialized in the order declared, so ctx and local must stay ahead of timer and
  // pushes, which read them. A null table gives an empty lease, leaving just the connection's own
  // budget.
  State(swarm::HandlerContextPtr c, std::shared_ptr<const LocalInfo> l, IpBudgets* pushes_per_ip)
      : ctx(std::move(c)),
        local(std::move(l)),
        timer(ctx->executor()),
        pushes(local->config.push_burst, local->config.push_refill_interval,
               pushes_per_ip ? pushes_per_ip->open(ctx->endpoint().remote_addr) : IpBudgets::Lease{}) {}

  swarm::HandlerContextPtr ctx;
  std::shared_ptr<const LocalInfo> local;
  asio::steady_timer timer;
  PushBudget pushes;  // the peer's pushes we still take
  size_t refused_pushes = 0;
  std::optional<IdentifyInfo> remote;  // the last complete information of the peer
  bool closed = false;

  const Config& config() const { return local->config; }

  void emit(Event e) {
    if (!closed) ctx->emit(std::move(e));
  }
  void failed(const Error& e) { emit(Failed{ctx->peer(), ctx->connection_id(), e.full()}); }
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

// The peer's address as we see it, without the peer id a dial may have named.
Multiaddr observed(const Handler::State& st) { return st.ctx->endpoint().remote_addr.without_trailing_p2p(); }

// What we tell this peer: the protocols this connection accepts, then any the owner added.
IdentifyInfo local_info(const Handler::State& st) {
  auto info = st.local->info_for(observed(st));
  // If the connection accepts A and B and the local list holds B and C, the peer is told A, B, C.
  auto extra = std::move(info.protocols);
  info.protocols = st.ctx->local_protocols();
  for (auto& p : extra)
    if (std::ranges::find(info.protocols, p) == info.protocols.end()) info.protocols.push_back(std::move(p));
  return info;
}

// Ends our side politely; dropping an open stream would reset it.
awaitable<void> finish(ByteStream& s) { (void)co_await s.close_write(); }

awaitable<void> request_once(StatePtr st) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  // The connection may have closed while this coroutine was suspended, so the flag is tested again
  // before going on to use the stream or report a result.
  if (st->closed) co_return;
  if (!opened) {
    st->failed(opened.error().context("identify request"));
    co_return;
  }
  auto& s = *opened->stream;
  auto msg = co_await with_deadline(s, st->config().timeout, receive_identify(s, st->config().max_message_size),
                                    "identify request");
  if (st->closed) co_return;
  if (!msg) {
    s.reset();
    st->failed(msg.error());
    co_return;
  }
  auto info = to_identify_info(std::move(*msg), st->ctx->peer());
  if (!info) {
    s.reset();
    st->failed(info.error());
    co_return;
  }
  co_await finish(s);
  if (st->closed) co_return;
  // Copied before the move below. An answer replaces what was known outright, while a push is
  // merged into it.
  st->remote = *info;
  st->emit(Received{st->ctx->peer(), st->ctx->connection_id(), std::move(*info)});
}

awaitable<void> request_loop(StatePtr st) {
  for (;;) {
    co_await request_once(st);
    if (st->closed) co_return;
    // The wait starts once the exchange is over: with a 5 minute interval and an exchange of 10
    // seconds, requests start 5 minutes 10 seconds apart.
    st->timer.expires_after(st->config().interval);
    boost::system::error_code ec;
    // Cancelling the timer sets ec instead of throwing; ec itself is not read, as the closed flag
    // decides whether to go on.
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed) co_return;
  }
}

awaitable<void> answer(StatePtr st, swarm::NegotiatedStream ns) {
  auto& s = *ns.stream;
  auto info = local_info(*st);
  auto sent = co_await with_deadline(s, st->config().timeout, send_identify(s, info), "identify answer");
  if (st->closed) co_return;
  if (!sent) {
    s.reset();
    st->failed(sent.error());
    co_return;
  }
  st->emit(Sent{st->ctx->peer(), st->ctx->connection_id()});
}

awaitable<void> take_push(StatePtr st, swarm::NegotiatedStream ns) {
  auto& s = *ns.stream;
  auto msg = co_await with_deadline(s, st->config().timeout, receive_identify(s, st->config().max_message_size),
                                    "identify push");
  if (st->closed) co_return;
  if (!msg) {
    s.reset();
    st->failed(msg.error());
    co_return;
  }
  const auto& peer = st->ctx->peer();
  if (auto ok = check_identify_push(*msg, peer); !ok) {
    s.reset();
    st->failed(ok.error());
    co_return;
  }
  co_await finish(s);
  if (st->closed) co_return;
  IdentifyInfo info;
  // A partial push needs a base with a key: the information already known, else the key in the
  // message, else one extracted from the peer id itself. With none of these the push fails.
  if (st->remote) {
    info = *st->remote;
  } else if (msg->public_key) {
    info.public_key = *msg->public_key;
  } else if (auto inlined = peer.extract_public_key()) {
    info.public_key = std::move(*inlined);
  } else {
    st->failed(Error(Errc::protocol_violation, "identify push without public key from unidentified peer"));
    co_return;
  }
  msg->apply_to(info);
  st->remote = info;
  st->emit(Received{peer, st->ctx->connection_id(), std::move(info)});
}

awaitable<void> push(StatePtr st) {
  std::vector<std::string> protocols{std::string(kPushProtocolId)};
  auto opened = co_await st->ctx->open_stream(std::move(protocols));
  if (st->closed) co_return;
  if (!opened) {
    st->failed(opened.error().context("identify push"));
    co_return;
  }
  auto& s = *opened->stream;
  // Built after the stream opens, so the push includes changes made while it was opening.
  auto info = local_info(*st);
  auto sent = co_await with_deadline(s, st->config().timeout, send_identify(s, info), "identify push");
  if (st->closed) co_return;
  if (!sent) {
    s.reset();
    st->failed(sent.error());
    co_return;
  }
  st->emit(Pushed{st->ctx->peer(), st->ctx->connection_id(), std::move(info)});
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, std::shared_ptr<const LocalInfo> local, IpBudgets* pushes_per_ip)
    : state_(std::make_shared<State>(std::move(context), std::move(local), pushes_per_ip)) {
  asio::co_spawn(state_->ctx->executor(), request_loop(state_), asio::detached);
}

Handler::~Handler() { on_connection_closed(); }

std::vector<std::string> Handler::inbound_protocols() const {
  return {std::string(kProtocolId), std::string(kPushProtocolId)};
}

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  auto ex = state_->ctx->executor();
  if (stream.protocol == kPushProtocolId) {
    // Refused before anything is read: a flood of pushes costs the peer, not us.
    if (!state_->pushes.take()) {
      stream.stream->reset();
      const auto& most = state_->config().max_refused_pushes;
      // With a limit of 3, the fourth refusal closes the connection. Without a limit the count
      // stays at zero.
      if (most && ++state_->refused_pushes > *most) state_->ctx->close_connection();
      return;
    }
    asio::co_spawn(ex, take_push(state_, std::move(stream)), asio::detached);
  } else
    asio::co_spawn(ex, answer(state_, std::move(stream)), asio::detached);
}

void Handler::on_behaviour_event(std::any event) {
  if (std::any_cast<PushRequest>(&event))
    asio::co_spawn(state_->ctx->executor(), push(state_), asio::detached);
}

void Handler::on_local_protocols_changed() {
  if (state_->config().push_listen_addr_updates)
    asio::co_spawn(state_->ctx->executor(), push(state_), asio::detached);
}

void Handler::on_connection_closed() {
  // The destructor calls this too, so a second call must do nothing.
  if (state_->closed) return;
  // This flag is what ends the request loop: the cancelled wait returns early, and the loop then
  // stops instead of asking again.
  state_->closed = true;
  state_->timer.cancel();
  // Running coroutines may hold State a while longer, so the IP lease is given up now rather than
  // along with State.
  state_->pushes.release_ip();
}

}  // namespace libp2p::identify
