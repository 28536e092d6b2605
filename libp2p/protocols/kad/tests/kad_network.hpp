#pragma once
// Networks of real swarms on 127.0.0.1 in one io_context, each with the Kademlia member and
// identify, wired the way a node wires them: identify's listen addresses and protocols go
// into Kademlia. The test thread runs the io_context in short slices and looks at events
// between them, so no locks are needed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/kad/kad_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace libp2p::kad::test {

inline constexpr size_t kKadMember = 0;
inline constexpr size_t kIdentifyMember = 1;

struct KadNode {
  crypto::Ed25519Keypair key;
  std::shared_ptr<Behaviour> kad;
  std::shared_ptr<identify::Behaviour> identify;
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<Multiaddr> listen_addrs;
  std::vector<Event> events;

  PeerId id() const { return swarm->local_peer_id(); }
  const Multiaddr& addr() const { return listen_addrs.at(0); }

  std::vector<OutboundQueryProgressed> progress(QueryId q) const {
    std::vector<OutboundQueryProgressed> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == q) out.push_back(*p);
    return out;
  }
  bool finished(QueryId q) const {
    for (const auto& p : progress(q))
      if (p.step.last) return true;
    return false;
  }
  template <class T>
  size_t count() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e);
    return n;
  }
};

class KadNetwork : public ::testing::Test {
 protected:
  ~KadNetwork() override {
    nodes_.clear();  // swarms go before their io_context
    // Let the closed connections finish their streams, so no coroutine is left holding one:
    // without the guard the io_context runs until nothing is left to do.
    work_.reset();
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
  }

  // A query time-out far above what a loaded machine needs: the tests wait for outcomes, and
  // a query that ran out of time on a slow run would fail them for no fault. (Requests keep
  // theirs: a lookup skips peers that do not answer, and some never do.)
  static KademliaConfig server_config() {
    KademliaConfig c;
    c.mode = Mode::server;
    c.query_timeout = std::chrono::seconds(120);
    return c;
  }

  // Connections stay up for the whole test and streams get room to negotiate on a loaded
  // machine: closing idle connections only makes the next lookup dial and upgrade again, and
  // a busy io_context of many swarms can take longer than the default to answer a stream.
  static swarm::SwarmConfig swarm_config() {
    swarm::SwarmConfig c;
    c.idle_connection_timeout = std::chrono::minutes(10);
    c.stream_negotiation_timeout = std::chrono::seconds(120);
    return c;
  }

  KadNode& add_node(KademliaConfig config = server_config()) {
    auto key = crypto::Ed25519Keypair::generate();
    const auto id = PeerId::from_public_key(key.public_key());
    auto node = std::make_unique<KadNode>(KadNode{key, nullptr, nullptr, nullptr, {}, {}});
    node->kad = std::make_shared<Behaviour>(io_.get_executor(), id, config);
    node->identify = std::make_shared<identify::Behaviour>(key.public_key());
    node->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), key,
                                                 std::vector<swarm::NetworkBehaviourPtr>{node->kad, node->identify},
                                                 swarm_config());
    auto listening = node->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(listening) << listening.error().full();
    auto& ref = *node;
    nodes_.push_back(std::move(node));
    EXPECT_TRUE(run_until([&] { return !ref.listen_addrs.empty(); }));
    return ref;
  }

  // `n` server nodes that all know the first one and have bootstrapped through it. The
  // explicit bootstraps run a few at a time: all at once, a large network's lookups pile up
  // in the one io_context until their requests time out on a loaded machine.
  // `automatic_first`: the explicit round waits until every node has bootstrapped by itself
  // (which it does once its first peer entered), so that both are seen in a fixed order.
  void build_network(size_t n, const KademliaConfig& config = server_config(), bool automatic_first = false) {
    for (size_t i = 0; i < n; ++i) add_node(config);
    auto& boot = *nodes_[0];
    for (size_t i = 1; i < n; ++i) {
      nodes_[i]->kad->add_address(boot.id(), boot.addr());
      EXPECT_TRUE(nodes_[i]->swarm->dial(boot.addr().with_p2p(boot.id())));
    }
    // Everyone reaches the first node, which learns their addresses through identify.
    ASSERT_TRUE(run_until([&] { return boot.kad->routing_table().size() == n - 1; }, std::chrono::seconds(30)));
    if (automatic_first) {
      ASSERT_TRUE(run_until([&] {
        return std::all_of(nodes_.begin() + 1, nodes_.end(), [](const auto& node) {
          return std::any_of(node->events.begin(), node->events.end(), [](const auto& e) {
            auto* p = std::get_if<OutboundQueryProgressed>(&e);
            return p && p->step.last && std::holds_alternative<query_result::Bootstrap>(p->result);
          });
        });
      }, std::chrono::seconds(120)));
    }
    // A second round now that the first node knows the whole network.
    constexpr size_t kBootstrapsAtOnce = 5;
    for (size_t first = 0; first < n; first += kBootstrapsAtOnce) {
      std::vector<std::pair<KadNode*, QueryId>> runs;
      for (size_t i = first; i < std::min(n, first + kBootstrapsAtOnce); ++i)
        if (auto q = nodes_[i]->kad->bootstrap()) runs.emplace_back(nodes_[i].get(), *q);
      ASSERT_TRUE(run_until([&] {
        return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r.first->finished(r.second); });
      }, std::chrono::seconds(180)));
    }
  }

  KadNode& node(size_t i) { return *nodes_.at(i); }
  size_t size() const { return nodes_.size(); }

  // Runs until `done` holds; false when `limit` passes first (a safety net only).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(2));
    }
  }

  // Runs `op` on the io_context until it ends; nothing when `limit` passes first.
  template <class T>
  std::optional<T> run_co(awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto result = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, keep_result(std::move(op), result), boost::asio::detached);
    run_until([&] { return result->has_value(); }, limit);
    return std::move(*result);
  }
  template <class T>
  static awaitable<void> keep_result(awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    *out = co_await std::move(op);
  }

  // The reports of query `q` of `n`, once its last one has come.
  std::vector<OutboundQueryProgressed> wait_query(KadNode& n, QueryId q) {
    EXPECT_TRUE(run_until([&] { return n.finished(q); }, std::chrono::seconds(180)))
        << "query " << q.debug() << " did not end";
    return n.progress(q);
  }

  boost::asio::io_context io_;

 private:
  void collect() {
    for (auto& n : nodes_) {
      while (auto e = n->swarm->try_next_event()) {
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) n->listen_addrs.push_back(l->address);
        auto* b = std::get_if<swarm::BehaviourEvent>(&*e);
        if (!b) continue;
        if (b->member == kKadMember) {
          if (auto* k = std::any_cast<Event>(&b->event)) {
            n->events.push_back(*k);
          }
        } else if (b->member == kIdentifyMember) {
          auto* ev = std::any_cast<identify::Event>(&b->event);
          if (auto* r = ev ? std::get_if<identify::Received>(ev) : nullptr) {
            for (const auto& a : r->info.listen_addrs) n->kad->add_address(r->peer, a);
            n->kad->on_peer_protocols(r->peer, r->info.protocols);
          }
        }
      }
    }
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<KadNode>> nodes_;
};

}  // namespace libp2p::kad::test
