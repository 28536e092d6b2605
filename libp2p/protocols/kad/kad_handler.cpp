#include "libp2p/protocols/kad/kad_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

#include "libp2p/core/cancellable_pauses.hpp"
#include "libp2p/protocols/kad/kad_framing.hpp"

namespace libp2p::kad {

namespace {

// One of our streams, with what was read from it and not yet taken.
// A stream is used for a while after it opened and then closed, even while requests keep
// coming: a peer that serves fewer streams at once than we open gets its turn to serve the
// ones it keeps waiting.
struct OutboundStream {
  ByteStreamPtr stream;
  FrameReader reader{FrameReader::kLargeRead};  // read only while an answer is due
  Clock::time_point opened_at = Clock::now();
};
using OutboundStreamPtr = std::unique_ptr<OutboundStream>;

struct WaitingRequest {
  HandlerRequest request;
  Clock::time_point since;
};

}  // namespace

struct Handler::State {
  swarm::HandlerContextPtr ctx;
  std::shared_ptr<HandlerShared> shared;
  size_t inbound_active = 0;
  std::list<ByteStreamPtr> inbound_waiting;  // lists: an empty deque still holds a block
  size_t outbound_active = 0;  // streams carrying an exchange, or being opened for one
  std::list<WaitingRequest> outbound_waiting;
  std::vector<OutboundStreamPtr> idle;  // kept for the next request, the latest used last
  std::unique_ptr<boost::asio::steady_timer> retire_timer;
  bool retire_armed = false;
  // Steps on our streams that are bounded in time. One coarse timer per connection looks
  // after all of them: a timer per step costs more than the step on a busy node.
  struct Watched {
    ByteStream* stream;
    Clock::time_point deadline;
    bool expired = false;
  };
  std::list<Watched> watched;
  std::unique_ptr<boost::asio::steady_timer> watchdog;
  bool watchdog_armed = false;
  bool confirmed = false;
  bool closed = false;
  std::optional<InboundBudget> budget;  // what serving this connection's requests may cost
  CancellablePauses budget_waits;     // cancelled when the connection closes
};

namespace {

using StatePtr = std::shared_ptr<Handler::State>;

awaitable<void> close_stream(ByteStreamPtr s) { (void)co_await s->close_write(); }

void spawn_close(const StatePtr& st, ByteStreamPtr s) {
  boost::asio::co_spawn(st->ctx->executor(), close_stream(std::move(s)), boost::asio::detached);
}

// The watchdog looks at the watched steps this many times per request time-out, but not
// more often than every kWatchdogMinTick: a step ends at most an eighth late.
constexpr int kWatchdogTicksPerTimeout = 8;
constexpr auto kWatchdogMinTick = std::chrono::milliseconds(5);

Clock::duration request_timeout(const HandlerShared& shared) { return shared.config.request_timeout; }
size_t max_outbound_streams(const HandlerShared& shared) { return std::max<size_t>(1, shared.config.max_outbound_streams); }

// Looks at the watched steps a few times per request time-out; a step past its deadline
// has its stream reset, which ends it.
void arm_watchdog(const StatePtr& st) {
  if (st->watchdog_armed || st->watched.empty()) return;
  if (!st->watchdog) st->watchdog = std::make_unique<boost::asio::steady_timer>(st->ctx->executor());
  const auto tick = std::max<Clock::duration>(request_timeout(*st->shared) / kWatchdogTicksPerTimeout, kWatchdogMinTick);
  st->watchdog->expires_after(tick);
  st->watchdog_armed = true;
  st->watchdog->async_wait([w = std::weak_ptr<Handler::State>(st)](const boost::system::error_code& ec) {
    auto st = w.lock();
    if (!st) return;
    st->watchdog_armed = false;
    if (ec) return;
    const auto now = Clock::now();
    for (auto& step : st->watched) {
      if (step.expired || now < step.deadline) continue;
      step.expired = true;
      step.stream->reset();
    }
    arm_watchdog(st);
  });
}

// `op` on `s`, failed with Errc::timeout when it takes longer than a request's time.
template <class T>
awaitable<Result<T>> bounded(StatePtr st, ByteStream& s, awaitable<Result<T>> op, const char* what) {
  auto it = st->watched.insert(st->watched.end(), {&s, Clock::now() + request_timeout(*st->shared)});
  arm_watchdog(st);
  auto r = co_await std::move(op);
  const bool expired = it->expired;
  st->watched.erase(it);
  if (expired) co_return fail(Errc::timeout, std::string(what) + " timed out");
  co_return r;
}

// ---------------------------------------------------------------- inbound

void start_serving(const StatePtr& st, ByteStreamPtr s);

// Once this connection has cost more than its budget, or all of them together have and
// its allowance is spent, the next request is read only when the debt is repaid: meanwhile
// the peer's requests fill its own stream window, and nothing of ours.
awaitable<void> wait_for_budget(const StatePtr& st) {
  for (;;) {
    const auto wait = st->budget->wait(Clock::now());
    if (wait <= Clock::duration::zero() || st->closed) co_return;
    co_await st->budget_waits.pause(st->ctx->executor(), wait);
  }
}

awaitable<void> serve_stream(StatePtr st, ByteStreamPtr s) {
  const size_t max = st->shared->config.max_message_size;
  FrameReader reader;
  // Every byte read costs, whether it made a request that was served, refused or no
  // request at all: refusing is work too.
  auto charge = [&](size_t written) {
    const size_t read = reader.take_received();
    if (read + written > 0) st->budget->charge(read + written, Clock::now());
  };
  for (;;) {
    co_await wait_for_budget(st);
    if (st->closed) break;
    // A stream that sends nothing for a request's time is closed, so idle streams cannot pile up.
    auto msg = co_await bounded(st, *s, reader.read(*s, max), "kademlia request");
    if (!msg || !*msg || st->closed) {
      // A malformed or oversized request costs the peer this stream only.
      if (!msg) s->reset();
      charge(0);
      break;
    }
    auto& serve = st->shared->serve;
    if (!serve) break;
    auto response = serve(st->ctx->peer(), st->ctx->endpoint().remote_addr, **msg);
    if (!response) {
      s->reset();
      charge(0);
      break;
    }
    size_t written = 0;
    if (*response) {
      auto w = co_await bounded(st, *s, write_message(*s, **response, max, &written), "kademlia response");
      if (!w) {
        charge(written);
        break;
      }
    }
    charge(written);
  }
  (void)co_await s->close_write();
  s.reset();
  --st->inbound_active;
  if (st->closed) co_return;
  // The stream that waited longest takes the freed place. Waiting has no time limit of its
  // own: served streams end within a request's time of falling silent, so the line moves.
  if (!st->inbound_waiting.empty()) {
    ByteStreamPtr next = std::move(st->inbound_waiting.front());
    st->inbound_waiting.pop_front();
    start_serving(st, std::move(next));
  }
  st->ctx->keep_alive_changed();
}

void start_serving(const StatePtr& st, ByteStreamPtr s) {
  ++st->inbound_active;
  boost::asio::co_spawn(st->ctx->executor(), serve_stream(st, std::move(s)), boost::asio::detached);
}

// ---------------------------------------------------------------- outbound

struct Exchanged {
  Result<std::optional<KadMessage>> result;
  bool retry = false;  // failed on a stream used before, without an answer: a fresh one may do
};

// One request on `os` (a fresh stream when null). On return `os` holds the stream when it
// can carry another request, and is null otherwise.
awaitable<Exchanged> exchange(StatePtr st, OutboundStreamPtr& os, const HandlerRequest& req) {
  const auto& shared = *st->shared;
  const bool reused = os != nullptr;
  if (!os) {
    std::vector<std::string> protocols{shared.config.protocol_id};  // not braced inside co_await: g++ 12 miscompiles it
    auto ns = co_await st->ctx->open_stream(std::move(protocols));
    if (!ns) co_return Exchanged{fail(std::move(ns).error())};
    if (!st->confirmed && !st->closed) {
      st->confirmed = true;
      st->ctx->emit(ProtocolConfirmed{});
    }
    os = std::make_unique<OutboundStream>();
    os->stream = std::move(ns->stream);
  }
  ByteStream& s = *os->stream;
  auto w = co_await bounded(st, s, write_message(s, req.message, shared.config.max_message_size), "kademlia request");
  if (!w) {
    const bool retry = reused && !w.error().is(Errc::timeout) && !w.error().is(Errc::frame_too_large);
    os->stream->reset();
    os.reset();
    co_return Exchanged{fail(std::move(w).error()), retry};
  }
  if (!req.expects_response) co_return Exchanged{std::optional<KadMessage>{}};
  auto r = co_await bounded(st, s, os->reader.read(s, shared.config.max_message_size), "kademlia response");
  if (!r || !*r) {
    const bool retry = reused && (r ? true : !r.error().is(Errc::timeout));
    os->stream->reset();
    os.reset();
    if (!r) co_return Exchanged{fail(std::move(r).error()), retry};
    co_return Exchanged{fail(Errc::eof, "stream closed before the kademlia response"), retry};
  }
  // Bytes nobody asked for: the stream is not trusted with another request.
  if (os->reader.buffered() > 0) {
    spawn_close(st, std::move(os->stream));
    os.reset();
  }
  co_return Exchanged{std::move(*r)};
}

bool reusable(const HandlerShared& shared, const OutboundStream& os, Clock::time_point now) {
  return now - os.opened_at < shared.config.outbound_stream_reuse;
}

// Ends a stream of ours: half-closed, so the peer still reads what was sent on it.
void finish_stream(const StatePtr& st, OutboundStreamPtr os) {
  if (st->closed) {
    os->stream->reset();
    return;
  }
  spawn_close(st, std::move(os->stream));
}

void arm_retire(const StatePtr& st);

// Closes the kept streams whose time is up, and waits for the next.
void retire_idle(const StatePtr& st) {
  st->retire_armed = false;
  if (st->closed) return;
  const auto now = Clock::now();
  std::vector<OutboundStreamPtr> keep;
  for (auto& os : st->idle) {
    if (reusable(*st->shared, *os, now)) keep.push_back(std::move(os));
    else finish_stream(st, std::move(os));
  }
  st->idle = std::move(keep);
  arm_retire(st);
  st->ctx->keep_alive_changed();
}

void arm_retire(const StatePtr& st) {
  if (st->retire_armed || st->idle.empty()) return;
  if (!st->retire_timer) st->retire_timer = std::make_unique<boost::asio::steady_timer>(st->ctx->executor());
  auto oldest = st->idle.front()->opened_at;
  for (const auto& os : st->idle) oldest = std::min(oldest, os->opened_at);
  st->retire_timer->expires_at(oldest + st->shared->config.outbound_stream_reuse);
  st->retire_armed = true;
  st->retire_timer->async_wait([w = std::weak_ptr<Handler::State>(st)](const boost::system::error_code& ec) {
    auto st = w.lock();
    // Cancelled: the connection closed, or a newer wait took this one's place.
    if (!st || ec) return;
    retire_idle(st);
  });
}

void keep_for_reuse(const StatePtr& st, OutboundStreamPtr os) {
  if (st->closed || !reusable(*st->shared, *os, Clock::now())) {
    finish_stream(st, std::move(os));
    return;
  }
  st->idle.push_back(std::move(os));
  arm_retire(st);
}

// The next waiting request; those that waited past a request's time fail unsent.
std::optional<HandlerRequest> next_waiting(const StatePtr& st) {
  const auto now = Clock::now();
  while (!st->outbound_waiting.empty()) {
    WaitingRequest w = std::move(st->outbound_waiting.front());
    st->outbound_waiting.pop_front();
    if (now - w.since <= request_timeout(*st->shared)) return std::move(w.request);
    st->ctx->emit(HandlerResponse{w.request.id, fail(Errc::timeout, "kademlia request found no free stream in time")});
  }
  return std::nullopt;
}

// Carries `req`, then the requests that wait, on one stream while it stays usable.
awaitable<void> send_requests(StatePtr st, OutboundStreamPtr os, HandlerRequest req) {
  for (;;) {
    auto done = co_await exchange(st, os, req);
    if (!done.result && done.retry && !st->closed) done = co_await exchange(st, os, req);
    if (st->closed) break;
    if (!done.result && done.result.error().is(Errc::unsupported)) st->ctx->emit(ProtocolUnsupported{});
    st->ctx->emit(HandlerResponse{req.id, std::move(done.result)});
    auto next = next_waiting(st);
    if (!next) break;
    req = std::move(*next);
    if (os && !reusable(*st->shared, *os, Clock::now())) finish_stream(st, std::move(os));
  }
  --st->outbound_active;
  if (os) keep_for_reuse(st, std::move(os));
  if (!st->closed) st->ctx->keep_alive_changed();
}

void send_request(const StatePtr& st, HandlerRequest req) {
  OutboundStreamPtr os;
  // A kept stream past its time is not used even if its timer is late.
  while (!st->idle.empty() && !os) {
    os = std::move(st->idle.back());
    st->idle.pop_back();
    if (!reusable(*st->shared, *os, Clock::now())) finish_stream(st, std::move(os));
  }
  if (!os && st->outbound_active + st->idle.size() >= max_outbound_streams(*st->shared)) {
    st->outbound_waiting.push_back({std::move(req), Clock::now()});
    return;
  }
  ++st->outbound_active;
  boost::asio::co_spawn(st->ctx->executor(), send_requests(st, std::move(os), std::move(req)), boost::asio::detached);
}

}  // namespace

Handler::Handler(swarm::HandlerContextPtr context, std::shared_ptr<HandlerShared> shared)
    : state_(std::make_shared<State>()) {
  state_->ctx = std::move(context);
  state_->shared = std::move(shared);
  auto& common = *state_->shared;
  const auto& remote = state_->ctx->endpoint().remote_addr;
  state_->budget.emplace(common.config, common.budget_total ? &*common.budget_total : nullptr,
                         common.budget_per_ip ? common.budget_per_ip->open(remote) : IpBudgets::Lease{},
                         common.allowance_per_ip.open(remote));
}

Handler::~Handler() { on_connection_closed(); }

std::vector<std::string> Handler::inbound_protocols() const {
  if (!state_->shared->server) return {};
  return {state_->shared->config.protocol_id};
}

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  // Switched to client mode since the connection opened.
  if (!state_->shared->server) {
    stream.stream->reset();
    return;
  }
  if (state_->inbound_active < state_->shared->config.max_inbound_streams) {
    start_serving(state_, std::move(stream.stream));
    return;
  }
  if (state_->inbound_waiting.size() >= state_->shared->config.max_inbound_waiting) {
    stream.stream->reset();
    return;
  }
  state_->inbound_waiting.push_back(std::move(stream.stream));
}

void Handler::on_behaviour_event(std::any event) {
  if (std::any_cast<ModeSwitched>(&event)) {
    state_->ctx->inbound_protocols_changed();
    return;
  }
  auto* req = std::any_cast<HandlerRequest>(&event);
  if (!req) return;
  send_request(state_, std::move(*req));
}

bool Handler::keep_alive() const {
  return state_->outbound_active > 0 || state_->inbound_active > 0 || !state_->outbound_waiting.empty() ||
         !state_->inbound_waiting.empty();
}

void Handler::on_connection_closed() {
  auto& st = *state_;
  if (st.closed) return;
  st.closed = true;
  for (auto& w : st.inbound_waiting) w->reset();
  st.inbound_waiting.clear();
  for (auto& os : st.idle) os->stream->reset();
  st.idle.clear();
  st.outbound_waiting.clear();  // the member fails the requests of a closed connection
  if (st.retire_timer) st.retire_timer->cancel();
  st.budget_waits.cancel_all();
  if (st.budget) st.budget->release(Clock::now());
  // Steps still under way end with their streams; the watchdog stops with the last of them.
}

}  // namespace libp2p::kad
