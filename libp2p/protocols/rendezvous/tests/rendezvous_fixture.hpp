/*
 * Gives tests a set of nodes in one process and a way to wait for what they report. Nothing moves
 * unless the test runs the loop: wait_for calls run_until, which alternates between collect and a
 * short slice of the io_context. collect moves events from the swarms into each Node, where they
 * stay, so a count passed to wait_for covers the node's whole life.
 */
#pragma once
// Real swarms with the rendezvous client (or the test point) on 127.0.0.1, one io_context
// run in short slices by the test thread, so tests look at events without locks.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "libp2p/protocols/rendezvous/rendezvous_behaviour.hpp"
#include "libp2p/protocols/rendezvous/tests/rendezvous_server.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace libp2p {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints.
inline void PrintTo(const PeerId& p, std::ostream* os) { *os << p.to_string(); }
inline void PrintTo(const Multiaddr& a, std::ostream* os) { *os << a.to_string(); }
}  // namespace libp2p

namespace libp2p::rendezvous::test {

using namespace std::chrono_literals;

struct Node {
  crypto::Ed25519Keypair key;
  std::shared_ptr<Behaviour> client;       // null on the point
  std::shared_ptr<TestServer> server;  // null on clients
  // Declared after the behaviours, so it is destroyed before the node lets go of them.
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<Event> events;
  // Empty until the first NewListenAddr has been collected.
  Multiaddr listen;

  PeerId id() const { return swarm->local_peer_id(); }
  Multiaddr dial_addr() const { return listen.with_p2p(id()); }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

// Real swarms on 127.0.0.1, one io_context run in short slices by the test thread.
class RendezvousTest : public ::testing::Test {
 protected:
  ~RendezvousTest() override {
    // Nodes go first, while the io_context still exists. With the guard released, the last run
    // lets cancelled work finish and returns early once none is left.
    nodes_.clear();
    work_.reset();
    io_.run_for(200ms);
  }

  Node& add(bool is_server, bool with_external_addr = true, Config client_config = {}) {
    auto n = std::make_unique<Node>(Node{crypto::Ed25519Keypair::generate(), nullptr, nullptr, nullptr, {}, {}});
    std::vector<swarm::NetworkBehaviourPtr> members;
    if (is_server) {
      n->server = std::make_shared<TestServer>();
      members.push_back(n->server);
    } else {
      // Gets the same key as the swarm, so the records it signs match the node's peer id.
      n->client = std::make_shared<Behaviour>(io_.get_executor(), n->key, client_config);
      members.push_back(n->client);
    }
    n->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), n->key, std::move(members));
    // Port 0 lets the system choose a free port; the real one arrives with NewListenAddr.
    EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    // The Node is on the heap, so the reference stays good when the pointer moves into nodes_ and
    // when later nodes are added. The move must precede run_until, because collect looks only at
    // nodes_.
    auto& ref = *n;
    nodes_.push_back(std::move(n));
    EXPECT_TRUE(run_until([&] { return !ref.listen.empty(); }));
    if (with_external_addr) ref.swarm->add_external_address(ref.listen);
    return ref;
  }

  void connect(Node& from, const Node& to) { connect(from, to.dial_addr()); }
  void connect(Node& from, const Multiaddr& to) {
    ASSERT_TRUE(from.swarm->dial(to));
    // `to` must end in a peer id, as dial_addr provides.
    auto peer = *to.last_peer_id();
    ASSERT_TRUE(run_until([&] { return from.swarm->is_connected(peer); }));
  }

  // The count-th event of type T, once it has arrived.
  template <class T>
  std::optional<T> wait_for(Node& n, size_t count = 1) {
    // Gives nullopt when the time limit passes first.
    if (!run_until([&] { return n.all<T>().size() >= count; })) return std::nullopt;
    return n.all<T>().at(count - 1);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      // Tested before the deadline, so an event from the last slice still counts.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(2ms);
    }
  }

  // For valid names only: the result is dereferenced unchecked.
  static Namespace ns(std::string text) { return *Namespace::make(std::move(text)); }

  boost::asio::io_context io_;

 private:
  void collect() {
    for (auto& n : nodes_)
      while (auto e = n->swarm->try_next_event()) {
        // Keeps the first address if several are reported.
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e); l && n->listen.empty()) n->listen = l->address;
        if (auto* b = std::get_if<swarm::BehaviourEvent>(&*e))
          if (auto* ev = std::any_cast<Event>(&b->event)) n->events.push_back(*ev);
      }
  }

  // Without it the io_context would stop as soon as it ran out of work, and later slices would do
  // nothing.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Node>> nodes_;
};

inline std::vector<PeerId> peers_of(const Discovered& d) {
  std::vector<PeerId> out;
  for (const auto& r : d.registrations) out.push_back(r.peer);
  return out;
}

}  // namespace libp2p::rendezvous::test
