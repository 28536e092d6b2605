/*
 * Helpers that drive real swarms from coroutine test bodies. A test hands its body to run_test,
 * which runs the io_context until the body ends or a limit passes; inside, the body awaits what it
 * needs from a swarm's event queue, with a timer as the way out. The echo types make one round
 * trip: the behaviour notifies a handler, the handler spawns a coroutine that opens a stream and
 * emits a Result, and the behaviour raises that as an EchoReply event. Waiting for one event type
 * discards the others before it, so a body has to await events of one swarm in their order.
 */
#pragma once
// Test peers: swarms on one io_context with real sockets on 127.0.0.1, and a small echo
// protocol as a member.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/swarm/swarm.hpp"

namespace libp2p::swarm::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ASSERT_* cannot be used inside a coroutine (it returns); this can.
#define CO_ASSERT(cond)                              \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "assertion failed: " #cond;   \
      co_return;                                     \
    }                                                \
  } while (0)

// A text that does not parse is recorded as a failure but does not stop the caller, which goes on
// with an empty Multiaddr.
inline Multiaddr addr(std::string_view text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : Multiaddr{};
}

// Runs `body` to completion on `io`; a stuck body fails the test instead of hanging it.
template <class F>
void run_test(asio::io_context& io, F body, std::chrono::seconds limit = 20s) {
  bool done = false;
  // A lambda coroutine reaches its captures through the closure object, so `body` has to stay in
  // this frame while the io_context runs.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test body threw: " << ex.what();
      }
    }
    // Other work pending on `io` would otherwise keep run_for going up to the limit after the body
    // has ended.
    io.stop();
  });
  // This also returns early if the io_context runs out of work, so `done`, not the time spent,
  // tells whether the body finished.
  io.run_for(limit);
  EXPECT_TRUE(done) << "test body did not finish in time";
}

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// As an optional, because `||` would flatten the event variant into its result.
inline awaitable<std::optional<SwarmEvent>> next_event_opt(Swarm& s) { co_return co_await s.next_event(); }

// The next event of type E from `s`, skipping others; nullopt after `limit`.
template <class E>
awaitable<std::optional<E>> next_of(Swarm& s, std::chrono::milliseconds limit = 10s) {
  using namespace asio::experimental::awaitable_operators;
  // One timer serves the whole loop, so skipped events do not extend the wait: with a limit of 10
  // s and an unrelated event after 9 s, 1 s is left.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    // The side that loses is cancelled. Cancelling the wait leaves the timer's expiry as it was,
    // so the next pass waits only for the remainder.
    auto r = co_await (next_event_opt(s) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    auto& ev = *std::get<0>(r);
    if (auto* e = std::get_if<E>(&ev)) co_return std::move(*e);
  }
}

// Every event that arrives within `d`.
inline awaitable<std::vector<SwarmEvent>> events_within(Swarm& s, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<SwarmEvent> out;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The timer is the only way out of the loop, so a call takes all of `d` even if the events came
  // early; with no events the result is empty.
  for (;;) {
    auto r = co_await (next_event_opt(s) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return out;
    out.push_back(std::move(*std::get<0>(r)));
  }
}

// ---- echo protocol: the handler answers inbound streams with what it read; a request
// from its member opens a stream, sends a text and reports the answer as an event.

struct EchoReply {
  PeerId peer;
  Result<std::string> reply;
};

class EchoHandler final : public ConnectionHandler {
 public:
  EchoHandler(HandlerContextPtr ctx, std::string protocol, bool keep_alive)
      : ctx_(std::move(ctx)), protocol_(std::move(protocol)), keep_alive_(keep_alive) {}

  std::vector<std::string> inbound_protocols() const override { return {protocol_}; }

  void on_inbound_stream(NegotiatedStream s) override {
    ++*inbound_count_;
    // The coroutine gets the stream and not `this`, so it does not depend on how long the handler
    // lives.
    asio::co_spawn(ctx_->executor(), echo(std::move(s.stream)), asio::detached);
  }

  void on_behaviour_event(std::any event) override {
    // The cast throws unless the event holds exactly a std::string, which is what
    // EchoBehaviour::send puts in.
    auto text = std::any_cast<std::string>(std::move(event));
    asio::co_spawn(ctx_->executor(), request(ctx_, protocol_, std::move(text)), asio::detached);
  }

  bool keep_alive() const override { return keep_alive_; }

  // Shared with the behaviour, so the count can still be read after the handler is gone.
  std::shared_ptr<int> inbound_count_ = std::make_shared<int>(0);

 private:
  static awaitable<void> echo(ByteStreamPtr s) {
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      if (!co_await s->write_all(BytesView(buf.data(), *n))) co_return;
    }
    (void)co_await s->close_write();
  }

  static awaitable<Result<std::string>> exchange(HandlerContext& ctx, std::string protocol, std::string text) {
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    LIBP2P_CO_TRY(auto ns, co_await ctx.open_stream(std::move(protocols)));
    if (auto w = co_await ns.stream->write_all(as_bytes(text)); !w) co_return fail(std::move(w).error());
    // Ending the write side gives the remote echo loop its end of input. Without it both ends
    // would wait in read_some.
    if (auto c = co_await ns.stream->close_write(); !c) co_return fail(std::move(c).error());
    std::string got;
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await ns.stream->read_some(buf);
      if (!n) {
        // Only eof makes the answer complete; after another error the text read so far is dropped
        // and the error is the result.
        if (n.error().is(Errc::eof)) break;
        co_return fail(std::move(n).error());
      }
      got.append(as_string(BytesView(buf.data(), *n)));
    }
    co_return got;
  }

  static awaitable<void> request(HandlerContextPtr ctx, std::string protocol, std::string text) {
    auto result = co_await exchange(*ctx, std::move(protocol), std::move(text));
    // Success and failure go out as the same type, Result<std::string>, which
    // on_connection_handler_event casts back to.
    ctx->emit(std::move(result));
  }

  HandlerContextPtr ctx_;
  std::string protocol_;
  bool keep_alive_;
};

class EchoBehaviour final : public NetworkBehaviour {
 public:
  explicit EchoBehaviour(std::string protocol = "/echo/1.0.0", bool keep_alive = true)
      : protocol_(std::move(protocol)), keep_alive_(keep_alive) {}

  void send(const PeerId& peer, std::string text) { notify_handler(peer, std::nullopt, std::move(text)); }

  Result<ConnectionHandlerPtr> handle_established_inbound_connection(const EstablishedConnection& c) override {
    return make(c);
  }
  Result<ConnectionHandlerPtr> handle_established_outbound_connection(const EstablishedConnection& c) override {
    return make(c);
  }
  void on_connection_handler_event(const PeerId& peer, ConnectionId, std::any event) override {
    emit_event(EchoReply{peer, std::any_cast<Result<std::string>>(std::move(event))});
  }

  int inbound_streams() const {
    int n = 0;
    for (auto& c : counts_) n += *c;
    return n;
  }

 private:
  Result<ConnectionHandlerPtr> make(const EstablishedConnection& c) {
    auto h = std::make_unique<EchoHandler>(c.context, protocol_, keep_alive_);
    // The counter is taken before `h` is moved from. Entries are not removed, so inbound_streams()
    // also counts streams of connections that have closed.
    counts_.push_back(h->inbound_count_);
    return ConnectionHandlerPtr(std::move(h));
  }
  std::string protocol_;
  bool keep_alive_;
  std::vector<std::shared_ptr<int>> counts_;
};

// A swarm with its own identity and members, listening on 127.0.0.1.
struct Peer {
  asio::io_context& io_;
  // Declared before `swarm` because the constructor passes it there, and members are initialised
  // in the order of declaration.
  crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
  std::unique_ptr<Swarm> swarm;
  Multiaddr listen_addr;

  Peer(asio::io_context& io, std::vector<NetworkBehaviourPtr> members, SwarmConfig config = {})
      : io_(io), swarm(std::make_unique<Swarm>(io.get_executor(), key, std::move(members), config)) {}


  PeerId id() const { return swarm->local_peer_id(); }

  // Listens on 127.0.0.1 port 0 and waits for the address.
  awaitable<bool> listen() {
    auto l = swarm->listen_on(addr("/ip4/127.0.0.1/tcp/0"));
    if (!l) co_return false;
    auto ev = co_await next_of<NewListenAddr>(*swarm);
    if (!ev) co_return false;
    // The event carries the port the system picked in place of 0, so this address can be dialled.
    listen_addr = ev->address;
    co_return true;
  }
};

}  // namespace libp2p::swarm::test
