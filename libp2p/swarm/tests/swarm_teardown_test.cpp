// Destroying swarms in the middle of their work: nothing may outlive them, even when the
// io_context is destroyed right afterwards without running again (LeakSanitizer watches).

#include <boost/asio/io_context.hpp>
#include <memory>

#include "libp2p/swarm/swarm.hpp"

#include "swarm_fixture.hpp"

namespace libp2p::swarm::test {
namespace {

constexpr std::string_view kHoldProtocol = "/hold/1.0.0";

// Streams that stay open: the handler that opens one writes a byte and then waits to read;
// the handler that accepts one reads forever. Counts what has started on both sides.
struct HoldState {
  int opened = 0;
  int accepted = 0;
};

class HoldHandler final : public ConnectionHandler {
 public:
  HoldHandler(HandlerContextPtr ctx, std::shared_ptr<HoldState> state) : ctx_(std::move(ctx)), state_(std::move(state)) {}

  std::vector<std::string> inbound_protocols() const override { return {std::string(kHoldProtocol)}; }
  void on_inbound_stream(NegotiatedStream s) override {
    ++state_->accepted;
    asio::co_spawn(ctx_->executor(), read_forever(std::move(s.stream)), asio::detached);
  }
  void on_behaviour_event(std::any) override {
    asio::co_spawn(ctx_->executor(), open_and_wait(ctx_, state_), asio::detached);
  }
  bool keep_alive() const override { return true; }

 private:
  static awaitable<void> read_forever(ByteStreamPtr s) {
    std::vector<uint8_t> buf(64);
    while (co_await s->read_some(buf)) {
    }
  }
  static awaitable<void> open_and_wait(HandlerContextPtr ctx, std::shared_ptr<HoldState> state) {
    std::vector<std::string> protocols{std::string(kHoldProtocol)};
    auto ns = co_await ctx->open_stream(std::move(protocols));
    if (!ns) co_return;
    ++state->opened;
    uint8_t one = 1;
    if (!co_await ns->stream->write_all(BytesView(&one, 1))) co_return;
    co_await read_forever(std::move(ns->stream));
  }

  HandlerContextPtr ctx_;
  std::shared_ptr<HoldState> state_;
};

class HoldBehaviour final : public NetworkBehaviour {
 public:
  std::shared_ptr<HoldState> state = std::make_shared<HoldState>();

  void open(const PeerId& peer) { notify_handler(peer, std::nullopt, std::any{}); }
  Result<ConnectionHandlerPtr> handle_established_inbound_connection(const EstablishedConnection& c) override {
    return ConnectionHandlerPtr(std::make_unique<HoldHandler>(c.context, state));
  }
  Result<ConnectionHandlerPtr> handle_established_outbound_connection(const EstablishedConnection& c) override {
    return ConnectionHandlerPtr(std::make_unique<HoldHandler>(c.context, state));
  }
};

awaitable<bool> wait_until(std::function<bool()> done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleep_for(10ms);
  co_return done();
}

// Two swarms with connections, open streams in both directions and a dial in flight;
// `io_running` says whether the swarms are destroyed on
// their strands while the io_context runs, or after it stopped.
void tear_down_busy_swarms(bool io_running) {
  auto io = std::make_unique<asio::io_context>();
  auto hold_a = std::make_shared<HoldBehaviour>();
  auto hold_b = std::make_shared<HoldBehaviour>();
  auto a = std::make_unique<Swarm>(io->get_executor(), crypto::Ed25519Keypair::generate(), std::vector<NetworkBehaviourPtr>{hold_a});
  auto b = std::make_unique<Swarm>(io->get_executor(), crypto::Ed25519Keypair::generate(), std::vector<NetworkBehaviourPtr>{hold_b});
  run_test(*io, [&]() -> awaitable<void> {
    CO_ASSERT(a->listen_on(addr("/ip4/127.0.0.1/tcp/0")));
    CO_ASSERT(b->listen_on(addr("/ip4/127.0.0.1/tcp/0")));
    auto b_addr = co_await next_of<NewListenAddr>(*b);
    CO_ASSERT(b_addr);
    CO_ASSERT(a->dial(b_addr->address));
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*a));
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*b));
    // A second connection, closed by neither side.
    CO_ASSERT(a->dial(b_addr->address));
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*a));
    hold_a->open(b->local_peer_id());
    hold_b->open(a->local_peer_id());
    CO_ASSERT(co_await wait_until([&] { return hold_a->state->opened == 1 && hold_b->state->opened == 1; }));
    CO_ASSERT(co_await wait_until([&] { return hold_a->state->accepted == 1 && hold_b->state->accepted == 1; }));
    // A dial still upgrading.
    CO_ASSERT(a->dial(b_addr->address));
    if (io_running) {
      a.reset();
      b.reset();
    }
  });
  a.reset();
  b.reset();
  io.reset();
}

TEST(SwarmTeardown, DestroyedOnItsStrandWithConnectionsAndStreamsOpen) { tear_down_busy_swarms(true); }

TEST(SwarmTeardown, DestroyedAfterTheIoContextStopped) { tear_down_busy_swarms(false); }

}  // namespace
}  // namespace libp2p::swarm::test
