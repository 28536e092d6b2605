// A node for the lab: reaches its peer through a circuit relay v2 server (the js bootstrap
// peer in the relay namespace), lets DCUtR punch a direct connection and pings over it.
// Prints one line per event of interest. A side whose ping crossed the direct connection
// stays until it is told to stop (SIGTERM) or the other side closes that connection, so
// the first side to succeed never cuts the other's ping short; it then exits 0.
//   dcutr_node listen SEED PORT EXTERNAL_IP RELAY_ADDR      (RELAY_ADDR ends /p2p/<relay id>)
//   dcutr_node dial   SEED PORT EXTERNAL_IP RELAY_ADDR REMOTE_SEED
// Times are printed from the start, for the set-up's measurements.
// SEED is one byte (0-255) repeated into the Ed25519 seed, so each side knows the other's id.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libp2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/protocols/relay/relay_transport.hpp"
#include "libp2p/transport/tcp_transport.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

crypto::Ed25519Keypair key_from(int seed) {
  Bytes s(32, static_cast<uint8_t>(seed));
  return crypto::Ed25519Keypair::from_seed(s);
}

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "listen" && argc == 6) || (mode == "dial" && argc == 7))) {
    std::fprintf(stderr, "usage: dcutr_node listen|dial SEED PORT EXTERNAL_IP RELAY_ADDR [REMOTE_SEED]\n");
    return 2;
  }
  auto key = key_from(std::atoi(argv[2]));
  auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  auto relay = Multiaddr::parse(argv[5]);
  if (!relay) return say(relay.error().full()), 2;

  boost::asio::io_context io;
  auto local = PeerId::from_public_key(key.public_key());
  auto relay_member = std::make_shared<relay::Behaviour>(local);
  auto dcutr_member = std::make_shared<dcutr::Behaviour>(local);
  ping::Config fast{.interval = 200ms, .timeout = 5s};
  std::vector<swarm::NetworkBehaviourPtr> members{relay_member, dcutr_member, std::make_shared<ping::Behaviour>(fast)};
  std::vector<TransportPtr> transports{std::make_shared<TcpTransport>(io.get_executor())};
  auto sw = std::make_unique<swarm::Swarm>(io.get_executor(), key, std::move(members), swarm::SwarmConfig{},
                                           std::move(transports));
  sw->add_transport(std::make_shared<relay::Transport>(relay_member, sw->executor()));
  say("peer " + sw->local_peer_id().to_string());
  if (auto l = sw->listen_on(Multiaddr::from_tcp("0.0.0.0", port)); !l) return say(l.error().full()), 1;
  sw->add_external_address(Multiaddr::from_tcp(argv[4], port));
  if (mode == "listen") {
    auto circuit = Multiaddr::parse(relay->to_string() + "/p2p-circuit");
    if (!circuit) return say(circuit.error().full()), 2;
    if (auto l = sw->listen_on(*circuit); !l) return say(l.error().full()), 1;
  } else {
    auto remote = PeerId::from_public_key(key_from(std::atoi(argv[6])).public_key());
    auto circuit = Multiaddr::parse(relay->to_string() + "/p2p-circuit");
    if (!circuit) return say(circuit.error().full()), 2;
    if (auto d = sw->dial(swarm::DialOpts::address(circuit->with_p2p(remote))); !d) return say(d.error().full()), 1;
  }

  auto started = std::chrono::steady_clock::now();
  auto since_start = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return " after " + std::to_string(ms.count()) + " ms";
  };
  int status = 1;
  bool done = false;
  boost::asio::signal_set stop_signal(io, SIGTERM);
  stop_signal.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) done = true;
  });
  std::optional<swarm::ConnectionId> direct;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_for(5ms);
    while (auto e = sw->try_next_event()) {
      if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) {
        say("listening " + l->address.to_string() + since_start());
      } else if (auto* c = std::get_if<swarm::ConnectionEstablished>(&*e)) {
        say(std::string("connected ") + (c->limited ? "relayed " : "direct ") + c->endpoint.remote_addr.to_string() +
            since_start());
      } else if (auto* c = std::get_if<swarm::ConnectionClosed>(&*e)) {
        if (direct && c->connection_id == *direct) {
          say("direct connection closed" + since_start());
          if (status == 0) done = true;
        }
      } else if (auto* f = std::get_if<swarm::OutgoingConnectionError>(&*e)) {
        say("dial failed: " + f->error.full());
      } else if (auto* b = std::get_if<swarm::BehaviourEvent>(&*e)) {
        if (auto* d = std::any_cast<dcutr::Event>(&b->event)) {
          if (d->result) {
            direct = *d->result;
            say("dcutr ok" + since_start());
          } else {
            say("dcutr failed: " + d->result.error().full());
          }
        } else if (auto* p = std::any_cast<ping::Event>(&b->event)) {
          if (direct && p->connection == *direct && status != 0) {
            if (p->result) {
              say("direct ping ok" + since_start());
              status = 0;
            } else {
              say("direct ping failed: " + p->result.error().full());
            }
          }
        }
      }
    }
  }
  if (status != 0) say("gave up");
  sw.reset();
  io.run_for(200ms);
  return status;
}
