// Relay client figures against the js bootstrap peer's relay on 127.0.0.1: time from start
// to a usable relayed connection, and the throughput of one stream over the circuit next
// to a direct TCP connection between the same two nodes. Prints only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "libp2p/protocols/relay/relay_behaviour.hpp"
#include "libp2p/protocols/relay/relay_transport.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace libp2p;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSinkProtocol = "/vorsel-bench/sink/1.0.0";
// Must stay a multiple of kBlock: the sender writes whole blocks, here 1,024 of them, and the
// throughput is worked out from this constant.
constexpr size_t kTransferBytes = 64 << 20;
constexpr size_t kBlock = 64 << 10;

// Travels as a std::any from the handler through SinkBehaviour to the swarm's event queue, where
// time_transfer casts it back. An error takes the same path as a time.
struct Transferred {
  Result<std::chrono::nanoseconds> elapsed;
};

// Inbound: reads to the end and answers with one byte. Outbound (on request): sends
// kTransferBytes, waits for that byte and reports the time.
class SinkHandler final : public swarm::ConnectionHandler {
 public:
  explicit SinkHandler(swarm::HandlerContextPtr ctx) : ctx_(std::move(ctx)) {}
  std::vector<std::string> inbound_protocols() const override { return {std::string(kSinkProtocol)}; }
  void on_inbound_stream(swarm::NegotiatedStream s) override {
    // drain is static and owns the stream through the shared_ptr, so it does not depend on the
    // handler living as long as the transfer.
    asio::co_spawn(ctx_->executor(), drain(std::make_shared<swarm::NegotiatedStream>(std::move(s))), asio::detached);
  }
  // The event's content is ignored; its arrival is the signal to send. The coroutine gets its own
  // copy of the context pointer, which keeps the context alive until the result is emitted.
  void on_behaviour_event(std::any) override { asio::co_spawn(ctx_->executor(), send(ctx_), asio::detached); }
  // True even with no stream open, so this handler still wants the circuit and the direct
  // connection while the other one is being measured.
  bool keep_alive() const override { return true; }

 private:
  static awaitable<void> drain(std::shared_ptr<swarm::NegotiatedStream> s) {
    Bytes buf(kBlock);
    for (;;) {
      auto n = co_await s->stream->read_some(buf);
      // The loop has no byte count: it leaves on a failed read, which the sender brings about by
      // closing its write side.
      if (!n) break;
    }
    uint8_t done = 1;
    (void)co_await s->stream->write_all(BytesView(&done, 1));
    (void)co_await s->stream->close_write();
  }
  static awaitable<Result<std::chrono::nanoseconds>> transfer(swarm::HandlerContext& ctx) {
    std::vector<std::string> protocols{std::string(kSinkProtocol)};
    LIBP2P_CO_TRY(auto ns, co_await ctx.open_stream(std::move(protocols)));
    Bytes block(kBlock, 0x5a);
    // The clock starts once the stream is open, so opening it is not part of the throughput.
    auto start = Clock::now();
    for (size_t sent = 0; sent < kTransferBytes; sent += kBlock) LIBP2P_CO_CHECK(co_await ns.stream->write_all(block));
    // Without this the receiver would go on reading and never send its byte, and both ends would
    // wait for each other.
    LIBP2P_CO_CHECK(co_await ns.stream->close_write());
    uint8_t done = 0;
    // The byte is sent after the receiver has read to the end, so the time covers delivery and not
    // just handing the data to local buffers.
    LIBP2P_CO_CHECK(co_await read_exact(*ns.stream, MutableBytesView(&done, 1)));
    co_return Clock::now() - start;
  }
  static awaitable<void> send(swarm::HandlerContextPtr ctx) {
    auto r = co_await transfer(*ctx);
    // Emits failures too, so time_transfer learns of them at once instead of running into its time
    // limit.
    ctx->emit(Transferred{std::move(r)});
  }
  swarm::HandlerContextPtr ctx_;
};

// Installs the same handler on inbound and outbound connections, so either end can send or drain.
// A request goes down through notify_handler to the handler of one connection, and its result
// comes back up through on_connection_handler_event as a swarm event.
class SinkBehaviour final : public swarm::NetworkBehaviour {
 public:
  // The connection id decides the path measured, since the circuit and the direct connection lead
  // to the same peer. The 0 is a placeholder payload.
  void send(const PeerId& peer, swarm::ConnectionId on) { notify_handler(peer, on, 0); }
  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<SinkHandler>(c.context);
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<SinkHandler>(c.context);
  }
  void on_connection_handler_event(const PeerId&, swarm::ConnectionId, std::any e) override { emit_event(std::move(e)); }
};

// The key must be declared before relay, which is built from its public key. The io_context is
// only referenced and has to outlive the node, whose destructor still runs handlers on it.
struct Node {
  asio::io_context& io;
  crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
  std::shared_ptr<relay::Behaviour> relay;
  std::shared_ptr<SinkBehaviour> sink = std::make_shared<SinkBehaviour>();
  std::unique_ptr<swarm::Swarm> swarm;
  explicit Node(asio::io_context& io_)
      : io(io_), relay(std::make_shared<relay::Behaviour>(PeerId::from_public_key(key.public_key()))) {
    // The order matters: time_transfer recognises the sink's events by its index here, 1.
    std::vector<swarm::NetworkBehaviourPtr> members{relay, sink};
    swarm = std::make_unique<swarm::Swarm>(io.get_executor(), key, std::move(members));
    // The transport is given the same relay behaviour object that the swarm drives, so the two
    // work on shared state.
    swarm->add_transport(std::make_shared<relay::Transport>(relay, swarm->executor()));
  }
  ~Node() {
    swarm.reset();
    // The context has been stopped or has run out of time by now, and a stopped one runs nothing
    // until it is restarted. Polling until no handler is ready lets the work left over from the
    // swarm's destruction finish.
    io.restart();
    while (io.poll() > 0) {
    }
  }
};

awaitable<std::optional<swarm::SwarmEvent>> next_opt(swarm::Swarm& s) { co_return co_await s.next_event(); }

// Returns the first event that satisfies pred, or nullopt at the limit. Events that do not match
// are consumed and lost, so callers must wait for things in the order they happen.
awaitable<std::optional<swarm::SwarmEvent>> wait_for(swarm::Swarm& s, std::function<bool(const swarm::SwarmEvent&)> pred,
                                                     std::chrono::milliseconds limit = 30s) {
  using namespace asio::experimental::awaitable_operators;
  // One timer serves all rounds, so the limit counts from the call: with 30 s, an unrelated event
  // after 10 s leaves 20 s.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    // Whichever side finishes first cancels the other; index 0 is an event, index 1 the timer.
    auto r = co_await (next_opt(s) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    if (pred(*std::get<0>(r))) co_return std::move(*std::get<0>(r));
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The result event is not matched to a connection, so run one transfer at a time on a node. Both a
// timeout and a failed transfer give nullopt.
awaitable<std::optional<std::chrono::nanoseconds>> time_transfer(Node& from, const PeerId& to, swarm::ConnectionId on) {
  from.sink->send(to, on);
  auto ev = co_await wait_for(*from.swarm, [](const swarm::SwarmEvent& e) {
    auto* b = std::get_if<swarm::BehaviourEvent>(&e);
    return b && b->member == 1;
  }, 120s);
  if (!ev) co_return std::nullopt;
  auto& t = std::any_cast<Transferred&>(std::get<swarm::BehaviourEvent>(*ev).event);
  if (!t.elapsed) {
    std::printf("transfer failed: %s\n", t.elapsed.error().full().c_str());
    co_return std::nullopt;
  }
  co_return *t.elapsed;
}

// Sets up the circuit first, then a direct connection beside it, and measures both between the
// same two nodes. Each step needs the event of the one before; if a step fails, the coroutine ends
// without the later figures.
awaitable<void> run(Node& listener, Node& dialer, Multiaddr relay_addr) {
  // Both connections have the same peer id, so the limited flag is what tells the relayed one from
  // the direct one. The id is captured by value because the predicate outlives this call.
  auto established_with = [](const PeerId& p, bool limited) {
    return [p, limited](const swarm::SwarmEvent& e) {
      auto* c = std::get_if<swarm::ConnectionEstablished>(&e);
      return c && c->peer == p && c->limited == limited;
    };
  };
  auto start = Clock::now();
  auto listen_addr = relay_addr;
  listen_addr.push(Proto::p2p_circuit);
  if (!listener.swarm->listen_on(listen_addr)) co_return;
  // The circuit address appearing as a listen address is taken as the reservation being in place,
  // and it is also the address the dialer uses.
  auto relayed = co_await wait_for(*listener.swarm, [](const swarm::SwarmEvent& e) {
    auto* a = std::get_if<swarm::NewListenAddr>(&e);
    return a && a->address.is_circuit();
  });
  if (!relayed) co_return (void)std::printf("no reservation\n");
  auto reserved = Clock::now();
  if (!dialer.swarm->dial(std::get<swarm::NewListenAddr>(*relayed).address)) co_return;
  auto circuit = co_await wait_for(*dialer.swarm, established_with(listener.swarm->local_peer_id(), true));
  if (!circuit) co_return (void)std::printf("no relayed connection\n");
  auto connected = Clock::now();
  std::printf("relay: reservation %.1f ms after listen; relayed connection %.1f ms after dial (%.1f ms from start)\n",
              ms(reserved - start), ms(connected - reserved), ms(connected - start));

  // The TCP listener is opened only after the relayed connection is up. Port 0 leaves the choice
  // to the system, so the real port comes from the event below.
  if (!listener.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return;
  auto tcp = co_await wait_for(*listener.swarm, [](const swarm::SwarmEvent& e) {
    auto* a = std::get_if<swarm::NewListenAddr>(&e);
    return a && !a->address.is_circuit();
  });
  if (!tcp) co_return;
  if (!dialer.swarm->dial(std::get<swarm::NewListenAddr>(*tcp).address.with_p2p(listener.swarm->local_peer_id())))
    co_return;
  auto direct = co_await wait_for(*dialer.swarm, established_with(listener.swarm->local_peer_id(), false));
  if (!direct) co_return (void)std::printf("no direct connection\n");

  // The transfers run one after the other, so they do not compete for the same thread and
  // loopback.
  auto over_circuit = co_await time_transfer(dialer, listener.swarm->local_peer_id(),
                                             std::get<swarm::ConnectionEstablished>(*circuit).connection_id);
  auto over_tcp = co_await time_transfer(dialer, listener.swarm->local_peer_id(),
                                         std::get<swarm::ConnectionEstablished>(*direct).connection_id);
  if (!over_circuit || !over_tcp) co_return;
  // 64 MiB in 0.5 s gives 128 MiB/s.
  auto mib_s = [](std::chrono::nanoseconds d) { return double(kTransferBytes) / (1 << 20) / (d.count() / 1e9); };
  std::printf("one stream, %zu MiB: relayed %.1f MiB/s, direct %.1f MiB/s, relayed/direct %.2f\n", kTransferBytes >> 20,
              mib_s(*over_circuit), mib_s(*over_tcp), mib_s(*over_circuit) / mib_s(*over_tcp));
}

}  // namespace

int main() {
  // A missing bootstrap peer counts as a skip, so the exit code is 0; a peer that fails to start
  // gives 1.
  if (auto why = bootstrap::bootstrap_peer_unavailable()) {
    std::printf("relay bench skipped: %s\n", why->c_str());
    return 0;
  }
  auto js = bootstrap::BootstrapPeer::start();
  if (!js) {
    std::printf("relay bench: %s\n", js.error().full().c_str());
    return 1;
  }
  auto relay_addr = Multiaddr::parse((*js)->addrs().front());
  if (!relay_addr) return 1;
  asio::io_context io;
  {
    // Both nodes share one io_context run by this thread alone. The inner scope destroys them
    // while the context still exists and before the bootstrap peer is stopped.
    Node listener(io), dialer(io);
    // The swarms can keep the context busy after the measurement, so its end has to stop the loop
    // explicitly; otherwise run_for could last its full 300 s.
    asio::co_spawn(io, run(listener, dialer, *relay_addr), [&](std::exception_ptr) { io.stop(); });
    io.run_for(300s);
  }
  (*js)->stop();
  return 0;
}
