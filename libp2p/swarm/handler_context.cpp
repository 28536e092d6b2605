// The handler context: what a handler holds of its connection. It works while the
// connection lives and refuses quietly afterwards; it holds neither the swarm nor the
// connection, so a handler's coroutine that keeps it keeps nothing else alive.
//
// Strands: called on the swarm strand. open_stream opens and negotiates on the connection
// strand and resumes on the swarm strand; everything a handler asks of the swarm is posted
// to the swarm strand, so a handler never re-enters the swarm from inside a call it made.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/swarm/swarm_impl.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

namespace {

// Counts a stream this node is opening as a use of its connection while it lives.
class OpeningUse {
 public:
  explicit OpeningUse(std::shared_ptr<ConnectionStreams> streams) : streams_(std::move(streams)) {
    if (!streams_) return;
    streams_->in_use.fetch_add(1);
    streams_->touch();
  }
  ~OpeningUse() {
    if (!streams_) return;
    streams_->touch();
    streams_->in_use.fetch_sub(1);
  }
  OpeningUse(const OpeningUse&) = delete;
  OpeningUse& operator=(const OpeningUse&) = delete;

 private:
  std::shared_ptr<ConnectionStreams> streams_;
};

}  // namespace

// What a handler holds: works while its connection lives, refuses quietly afterwards.
class Swarm::Impl::Context final : public HandlerContext {
 public:
  Context(std::weak_ptr<Swarm::Impl> swarm, std::shared_ptr<Connection> c, size_t member, asio::any_io_executor strand,
          std::chrono::milliseconds negotiation_timeout)
      : swarm_(std::move(swarm)),
        conn_(c),
        member_(member),
        id_(c->id),
        peer_(c->peer),
        endpoint_(c->endpoint),
        limited_(c->limited),
        strand_(std::move(strand)),
        negotiation_timeout_(negotiation_timeout) {}

  ConnectionId connection_id() const override { return id_; }
  const PeerId& peer() const override { return peer_; }
  const Endpoint& endpoint() const override { return endpoint_; }
  bool limited() const override { return limited_; }
  asio::any_io_executor executor() const override { return strand_; }

  awaitable<Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols) override {
    asio::any_io_executor strand;
    std::weak_ptr<yamux::Session> session;
    std::shared_ptr<ConnectionStreams> streams;
    {
      auto c = conn_.lock();  // not held while waiting (see accept_streams)
      if (!c || c->closed) co_return fail(Errc::closed, "connection closed");
      strand = c->strand;
      session = c->session;
      streams = c->streams;
    }
    if (protocols.empty()) co_return fail(Errc::invalid_input, "no protocol to open a stream for");
    // A stream this node is opening is a use already: the request it carries waits on it.
    // The stream counts itself once made, before this count ends.
    OpeningUse opening(streams->any_of_use(protocols) ? streams : nullptr);
    co_return co_await asio::co_spawn(
        strand, open_on_connection(std::move(session), std::move(streams), std::move(protocols), negotiation_timeout_),
        asio::use_awaitable);
  }

  void emit(std::any event) override {
    // Posted, so a handler never re-enters its member from inside a call the swarm made.
    asio::post(strand_, [w = swarm_, wc = conn_, m = member_, event = std::move(event)]() mutable {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->handler_event(c, m, std::move(event));
    });
  }

  void keep_alive_changed() override {
    asio::post(strand_, [w = swarm_, wc = conn_] {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->refresh_idle(c);
    });
  }

  void inbound_protocols_changed() override {
    // Posted: the handler may be inside a call the swarm made, maybe inbound_protocols().
    asio::post(strand_, [w = swarm_, wc = conn_] {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->protocols_changed(c);
    });
  }

  std::vector<std::string> local_protocols() const override {
    auto self = swarm_.lock();
    auto c = conn_.lock();
    if (!self || !c || c->closed) return {};
    return self->accepted_protocols(*c);
  }

  void close_connection() override {
    auto self = swarm_.lock();
    auto c = conn_.lock();
    if (!self || !c || c->closed) return;
    // Deferred: the handler asking may be running inside the swarm right now.
    asio::post(strand_, [w = swarm_, c] {
      if (auto self = w.lock()) self->close(c, std::nullopt);
    });
  }

  bool is_closed() const override {
    auto c = conn_.lock();
    return !c || c->closed;
  }

 private:
  std::weak_ptr<Swarm::Impl> swarm_;
  std::weak_ptr<Connection> conn_;
  size_t member_;
  ConnectionId id_;
  PeerId peer_;
  Endpoint endpoint_;
  bool limited_;
  asio::any_io_executor strand_;
  std::chrono::milliseconds negotiation_timeout_;
};

HandlerContextPtr Swarm::Impl::make_context(const std::shared_ptr<Connection>& c, size_t member) {
  return std::make_shared<Context>(weak_from_this(), c, member, strand_, config_.stream_negotiation_timeout);
}

// An event a handler emitted, to its member.
void Swarm::Impl::handler_event(const std::shared_ptr<Connection>& c, size_t member, std::any event) {
  if (c->closed || stopped_) return;
  members_[member]->on_connection_handler_event(c->peer, c->id, std::move(event));
  refresh_idle(c);
  drain();
}

}  // namespace libp2p::swarm
