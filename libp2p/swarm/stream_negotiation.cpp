// Stream negotiation: which member takes each inbound protocol (the routes, asked of the
// handlers again when their protocols change), the accept loop of a connection's inbound
// streams with its cap on streams still negotiating, and multistream-select on every stream,
// inbound or outbound, bounded by SwarmConfig::stream_negotiation_timeout.
//
// Strands: routes are set on the swarm strand and read on the connection strand through
// ConnectionStreams; accept_streams, negotiate_inbound and open_on_connection run on the
// connection strand and hand the negotiated stream over to the swarm strand.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "libp2p/core/stream_deadline.hpp"
#include "libp2p/multistream/lazy_select.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/swarm/swarm_impl.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

namespace {

constexpr const char* kNegotiation = "protocol negotiation";

}  // namespace

// Asks every handler for its inbound protocols again; when several list a protocol, the
// earlier member gets it. True when the set changed.
bool Swarm::Impl::update_routes(Connection& c) {
  std::vector<ProtocolRoute> routes;
  for (size_t i = 0; i < c.handlers.size(); ++i) {
    if (!c.handlers[i]) continue;
    for (auto& p : c.handlers[i]->inbound_protocols()) {
      bool taken = std::any_of(routes.begin(), routes.end(), [&](const ProtocolRoute& r) { return r.protocol == p; });
      if (!taken) routes.push_back({std::move(p), i});
    }
  }
  auto old = c.streams->routes();
  bool changed = old->size() != routes.size() ||
                 !std::equal(routes.begin(), routes.end(), old->begin(), [](const ProtocolRoute& a, const ProtocolRoute& b) {
                   return a.protocol == b.protocol && a.member == b.member;
                 });
  if (changed) c.streams->set_routes(std::move(routes));
  return changed;
}

// Swarm strand: a handler's protocols changed.
void Swarm::Impl::protocols_changed(const std::shared_ptr<Connection>& c) {
  if (c->closed || stopped_ || !update_routes(*c)) return;
  for (auto& h : c->handlers)
    if (h) h->on_local_protocols_changed();
  drain();
}

std::vector<std::string> Swarm::Impl::accepted_protocols(const Connection& c) const {
  std::vector<std::string> out;
  for (const auto& r : *c.streams->routes()) out.push_back(r.protocol);
  return out;
}

// Connection strand: hands each inbound stream, once a protocol is agreed, to its handler.
// None of these coroutines holds the session or the connection record while it waits on
// it: the session holds the waiting coroutine, and a cycle would outlive a destroyed
// io_context.
awaitable<void> Swarm::Impl::accept_streams(std::weak_ptr<Impl> weak, asio::any_io_executor swarm_strand,
                                            std::weak_ptr<Connection> conn, std::weak_ptr<yamux::Session> session,
                                            std::shared_ptr<ConnectionStreams> streams, asio::any_io_executor strand,
                                            SwarmConfig config) {
  std::optional<Error> cause;
  for (;;) {
    auto live = session.lock();
    if (!live) co_return;  // the swarm dropped the connection
    auto next = live->accept_stream();
    live.reset();
    auto s = co_await std::move(next);
    if (!s) {
      cause = std::move(s).error();
      break;
    }
    if (streams->negotiating.load() >= config.max_negotiating_inbound_streams) {
      (*s)->reset();  // a flood of streams that never negotiate costs nothing more
      continue;
    }
    streams->negotiating.fetch_add(1);
    auto link = streams->link(std::move(*s));
    asio::co_spawn(strand, negotiate_inbound(weak, swarm_strand, conn, streams, std::move(link), config),
                   asio::detached);
  }
  asio::post(swarm_strand, [weak, conn, cause = std::move(cause)]() mutable {
    auto self = weak.lock();
    auto c = conn.lock();
    if (self && c) self->close(c, std::move(cause));
  });
}

awaitable<void> Swarm::Impl::negotiate_inbound(std::weak_ptr<Impl> weak, asio::any_io_executor swarm_strand,
                                               std::weak_ptr<Connection> conn, std::shared_ptr<ConnectionStreams> streams,
                                               std::shared_ptr<StreamLink> link, SwarmConfig config) {
  auto routes = streams->routes();
  std::vector<std::string> supported;
  for (const auto& r : *routes) supported.push_back(r.protocol);
  LinkedStream stream(link, nullptr);
  auto chosen = co_await with_deadline(stream, config.stream_negotiation_timeout,
                                       multistream::select_inbound(stream, supported), kNegotiation);
  streams->negotiating.fetch_sub(1);
  if (!chosen) {
    stream.reset();
    co_return;
  }
  size_t member = 0;
  for (const auto& r : *routes)
    if (r.protocol == *chosen) member = r.member;
  NegotiatedStream ns{std::make_unique<LinkedStream>(std::move(link), streams, *chosen, StreamOrigin::remote), *chosen};
  asio::post(swarm_strand, [weak, conn, member, ns = std::move(ns)]() mutable {
    auto self = weak.lock();
    auto c = conn.lock();
    if (!self || !c || c->closed || member >= c->handlers.size() || !c->handlers[member]) return;
    c->handlers[member]->on_inbound_stream(std::move(ns));
    self->refresh_idle(c);
    self->drain();
  });
}

// Connection strand: a new outbound stream and its protocol.
awaitable<Result<NegotiatedStream>> Swarm::Impl::open_on_connection(std::weak_ptr<yamux::Session> session,
                                                                    std::shared_ptr<ConnectionStreams> streams,
                                                                    std::vector<std::string> protocols,
                                                                    std::chrono::milliseconds timeout) {
  auto live = session.lock();
  if (!live) co_return fail(Errc::closed, "connection closed");
  auto opening = live->open_stream();
  live.reset();
  auto s = co_await std::move(opening);
  if (!s) co_return fail(std::move(s).error().context("opening a stream"));
  auto link = streams->link(std::move(*s));
  if (protocols.size() == 1) {
    // One protocol: the caller's first message follows the proposal without waiting for the
    // echo, which the stream checks before the first read. A refusal then fails that read
    // (Errc::unsupported).
    const std::string& protocol = protocols.front();
    ByteStreamPtr owned = std::make_unique<LinkedStream>(std::move(link), std::move(streams), protocol);
    ByteStream& raw = *owned;
    auto lazy = co_await with_deadline(raw, timeout, multistream::select_outbound_lazily(std::move(owned), protocol),
                                       kNegotiation);
    if (!lazy) co_return fail(std::move(lazy).error().context("negotiating a stream protocol"));
    co_return NegotiatedStream{std::move(*lazy), protocol};
  }
  LinkedStream stream(link, nullptr);
  auto chosen = co_await with_deadline(stream, timeout, multistream::select_outbound(stream, protocols), kNegotiation);
  if (!chosen) {
    stream.reset();
    co_return fail(std::move(chosen).error().context("negotiating a stream protocol"));
  }
  co_return NegotiatedStream{std::make_unique<LinkedStream>(std::move(link), std::move(streams), *chosen), *chosen};
}

}  // namespace libp2p::swarm
