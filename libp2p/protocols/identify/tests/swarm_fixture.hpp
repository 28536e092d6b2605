#pragma once
// Real swarms on 127.0.0.1 in one io_context, run by the test thread in short slices so
// the test body can look at events between them without locks.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libp2p/swarm/swarm.hpp"

namespace libp2p {
// Readable values in test failures.
inline void PrintTo(const Multiaddr& a, std::ostream* os) { *os << a.to_string(); }
inline void PrintTo(const PeerId& p, std::ostream* os) { *os << p.to_string(); }
}  // namespace libp2p

namespace libp2p::test {

struct TestPeer {
  crypto::Ed25519Keypair key;
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<swarm::SwarmEvent> events;
  std::vector<Multiaddr> listen_addrs;

  PeerId id() const { return swarm->local_peer_id(); }
  Multiaddr dial_addr() const { return listen_addrs.at(0).with_p2p(id()); }

  // Events of member `index` of type T, in arrival order.
  template <class T>
  std::vector<T> member_events(size_t index) const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* b = std::get_if<swarm::BehaviourEvent>(&e); b && b->member == index)
        if (auto* t = std::any_cast<T>(&b->event)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::vector<T> swarm_events() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

class SwarmFixture : public ::testing::Test {
 protected:
  ~SwarmFixture() override {
    peers_.clear();  // swarms go before the io_context they run on
  }

  // A swarm with `members`, listening on 127.0.0.1 at a free port.
  TestPeer& add_peer(std::vector<swarm::NetworkBehaviourPtr> members, crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate()) {
    auto p = std::make_unique<TestPeer>(TestPeer{key, nullptr, {}, {}});
    p->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), key, std::move(members));
    auto listening = p->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(listening) << listening.error().full();
    auto& ref = *p;
    peers_.push_back(std::move(p));
    if (listening) {
      EXPECT_TRUE(run_until([&] { return !ref.listen_addrs.empty(); }));
    }
    return ref;
  }

  // Runs the swarms until `done` holds; false when `limit` passed first (a safety net only).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(2));
    }
  }

  void run_for(std::chrono::milliseconds d) {
    io_.run_for(d);
    collect();
  }

  boost::asio::io_context io_;

 private:
  void collect() {
    for (auto& p : peers_)
      while (auto e = p->swarm->try_next_event()) {
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) p->listen_addrs.push_back(l->address);
        p->events.push_back(std::move(*e));
      }
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<TestPeer>> peers_;
};

// A member that answers inbound streams of one protocol with a scripted coroutine, for
// peers that misbehave on purpose.
class ScriptedResponder final : public swarm::NetworkBehaviour {
 public:
  using Script = std::function<awaitable<void>(ByteStream&)>;
  ScriptedResponder(std::string protocol, Script script) : protocol_(std::move(protocol)), script_(std::move(script)) {}

  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(this, c.context);
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(this, c.context);
  }

 private:
  struct H final : swarm::ConnectionHandler {
    H(ScriptedResponder* o, swarm::HandlerContextPtr c) : owner(o), ctx(std::move(c)) {}
    std::vector<std::string> inbound_protocols() const override { return {owner->protocol_}; }
    void on_inbound_stream(swarm::NegotiatedStream s) override {
      boost::asio::co_spawn(ctx->executor(), run(owner->script_, std::move(s)), boost::asio::detached);
    }
    // The script lives in this frame for as long as the coroutine it made runs.
    static awaitable<void> run(Script script, swarm::NegotiatedStream s) { co_await script(*s.stream); }
    ScriptedResponder* owner;
    swarm::HandlerContextPtr ctx;
  };
  std::string protocol_;
  Script script_;
};

}  // namespace libp2p::test
