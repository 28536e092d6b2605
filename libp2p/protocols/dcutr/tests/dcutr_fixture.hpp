#pragma once
// Swarms on 127.0.0.1 in one io_context, each listening directly and on a "relayed" port
// (RelayedTestTransport), run by the test thread in short slices. Events are kept with
// the time they were collected.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libp2p/protocols/dcutr/tests/relayed_test_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace libp2p::test {

using Clock = std::chrono::steady_clock;

struct Peer {
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<std::pair<Clock::time_point, swarm::SwarmEvent>> events;
  std::optional<Multiaddr> direct_addr;
  std::optional<Multiaddr> relayed_addr;

  PeerId id() const { return swarm->local_peer_id(); }

  template <class T>
  std::vector<T> member_events(size_t index) const {
    std::vector<T> out;
    for (const auto& [t, e] : events)
      if (auto* b = std::get_if<swarm::BehaviourEvent>(&e); b && b->member == index)
        if (auto* x = std::any_cast<T>(&b->event)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::vector<std::pair<Clock::time_point, T>> swarm_events() const {
    std::vector<std::pair<Clock::time_point, T>> out;
    for (const auto& [t, e] : events)
      if (auto* x = std::get_if<T>(&e)) out.emplace_back(t, *x);
    return out;
  }
  // Whether `id` is a connection this peer saw established unlimited.
  bool is_direct(swarm::ConnectionId id) const {
    for (const auto& [t, e] : swarm_events<swarm::ConnectionEstablished>())
      if (e.connection_id == id) return !e.limited;
    return false;
  }
};

class DcutrFixture : public ::testing::Test {
 protected:
  ~DcutrFixture() override {
    peers_.clear();  // swarms go before the io_context they run on
    work_.reset();
    io_.run_for(std::chrono::milliseconds(200));
  }

  // A swarm with `members`, listening directly (its address confirmed as external) and
  // on a relayed port.
  Peer& add_peer(std::vector<swarm::NetworkBehaviourPtr> members,
                 crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate()) {
    auto p = std::make_unique<Peer>();
    std::vector<TransportPtr> transports{std::make_shared<RelayedTestTransport>(io_.get_executor()),
                                         std::make_shared<TcpTransport>(io_.get_executor())};
    p->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), key, std::move(members), swarm::SwarmConfig{},
                                              std::move(transports));
    EXPECT_TRUE(p->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    EXPECT_TRUE(p->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/p2p-circuit")));
    auto& ref = *p;
    peers_.push_back(std::move(p));
    EXPECT_TRUE(run_until([&] { return ref.direct_addr && ref.relayed_addr; }));
    if (ref.direct_addr) ref.swarm->add_external_address(*ref.direct_addr);
    return ref;
  }

  // `from` reaches `to` over the stand-in relay; `to` is the listener of that connection.
  void dial_relayed(Peer& from, const Peer& to) {
    auto d = from.swarm->dial(swarm::DialOpts::address(to.relayed_addr->with_p2p(to.id())));
    ASSERT_TRUE(d) << d.error().full();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      collect();
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(2));
    }
  }

  void run_for(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
      io_.run_for(std::chrono::milliseconds(2));
      collect();
    }
  }

  boost::asio::io_context io_;

 private:
  void collect() {
    for (auto& p : peers_)
      while (auto e = p->swarm->try_next_event()) {
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) (l->address.is_circuit() ? p->relayed_addr : p->direct_addr) = l->address;
        p->events.emplace_back(Clock::now(), std::move(*e));
      }
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Answers inbound streams of one protocol with a script, for peers that misbehave on
// purpose. The script gets the stream and the number of the stream (from 1).
class ScriptedPeer final : public swarm::NetworkBehaviour {
 public:
  using Script = std::function<awaitable<void>(ByteStream&, int)>;
  ScriptedPeer(std::string protocol, Script script) : protocol_(std::move(protocol)), script_(std::move(script)) {}

  int streams() const { return *count_; }

  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(this, c.context);
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return std::make_unique<H>(this, c.context);
  }

 private:
  struct H final : swarm::ConnectionHandler {
    H(ScriptedPeer* o, swarm::HandlerContextPtr c) : owner(o), ctx(std::move(c)) {}
    std::vector<std::string> inbound_protocols() const override { return {owner->protocol_}; }
    void on_inbound_stream(swarm::NegotiatedStream s) override {
      int n = ++*owner->count_;
      boost::asio::co_spawn(ctx->executor(), run(owner->script_, std::move(s), n), boost::asio::detached);
    }
    bool keep_alive() const override { return true; }
    static awaitable<void> run(Script script, swarm::NegotiatedStream s, int n) { co_await script(*s.stream, n); }
    ScriptedPeer* owner;
    swarm::HandlerContextPtr ctx;
  };
  std::string protocol_;
  Script script_;
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

}  // namespace libp2p::test
