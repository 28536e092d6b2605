// vorsel-node: a swarm with identify and ping that prints what happens on the network.
//   vorsel-node [--port N] [multiaddr...]
// Listens on every IPv4 interface, dials each address given, and runs until SIGINT or
// SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/overloaded.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace asio = boost::asio;
using namespace libp2p;
using namespace std::chrono_literals;

namespace {

// Builds a swarm around a new key pair and runs it on the one thread that calls io.run() in main.
// The print_events coroutine waits for swarm events on the swarm's executor and turns them into
// lines on standard output; events from a behaviour go on to print_member_event, which picks the
// type to cast to by member index. These two indices must therefore match the order of the
// behaviour vector in main. A signal resets the swarm, which also ends the coroutine's loop, and a
// timer then stops the io_context.
constexpr size_t kIdentifyMember = 0;
constexpr size_t kPingMember = 1;
constexpr auto kShutdownGrace = 500ms;

struct Options {
  // 0 lets the system pick a free port; the "listening on" line shows the one chosen.
  uint16_t port = 0;
  std::vector<Multiaddr> dial;
};

// Whatever is not --port is parsed as an address, unknown flags included. The first bad argument
// ends parsing with its error, and a repeated --port overrides the earlier one.
Result<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port") {
      if (i + 1 >= argc) return fail(Errc::invalid_input, "--port needs a number");
      // Stepping i here keeps the loop from reading the number as an address.
      std::string_view v = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // Each test catches a different input: "abc" or an empty string sets ec, "80x" stops with
      // end at the x, and 70000 fits an unsigned but not a port.
      if (ec != std::errc{} || end != v.data() + v.size() || port > 65535)
        return fail(Errc::invalid_input, "invalid port \"" + std::string(v) + "\"");
      o.port = static_cast<uint16_t>(port);
      continue;
    }
    auto addr = Multiaddr::parse(arg);
    if (!addr) return fail(std::move(addr).error());
    o.dial.push_back(std::move(*addr));
  }
  return o;
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: others read this output as it comes
}

// Keeps three decimals, so 1234567 ns gives "1.235".
std::string ms(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

void print_member_event(const swarm::BehaviourEvent& e) {
  if (e.member == kIdentifyMember) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so such an
    // event is skipped.
    auto* ev = std::any_cast<identify::Event>(&e.event);
    if (!ev) return;
    std::visit(Overloaded{
                   [](const identify::Received& r) {
                     say("identified " + r.peer.to_string() + ": protocol version \"" + r.info.protocol_version +
                         "\", agent \"" + r.info.agent_version + "\", " + std::to_string(r.info.listen_addrs.size()) +
                         " addresses, " + std::to_string(r.info.protocols.size()) + " protocols");
                     for (const auto& a : r.info.listen_addrs) say("  address " + a.to_string());
                   },
                   [](const identify::Sent& s) { say("identify sent to " + s.peer.to_string()); },
                   [](const identify::Pushed& p) { say("identify pushed to " + p.peer.to_string()); },
                   [](const identify::Failed& f) { say("identify error with " + f.peer.to_string() + ": " + f.error); },
               },
               *ev);
  } else if (e.member == kPingMember) {
    auto* ev = std::any_cast<ping::Event>(&e.event);
    if (!ev) return;
    if (ev->result)
      say("ping " + ev->peer.to_string() + ": " + ms(*ev->result) + " ms");
    else
      say("ping " + ev->peer.to_string() + " failed: " + ev->result.error().full());
  }
}

// Ends when `sw` is reset: the swarm may hand out its last events after that.
awaitable<void> print_events(const std::unique_ptr<swarm::Swarm>& sw) {
  // Copied up front because sw may already be null when an event arrives, and the listen line
  // still needs the id.
  const auto self = sw->local_peer_id();
  // sw is a reference to main's pointer, so the reset made there is seen here before next_event
  // would be called on null.
  while (sw) {
    auto event = co_await sw->next_event();
    // Event types without a lambda of their own fall to the generic last one, which prints
    // nothing.
    std::visit(Overloaded{
                   [&](const swarm::NewListenAddr& e) { say("listening on " + e.address.with_p2p(self).to_string()); },
                   [](const swarm::ConnectionEstablished& e) {
                     say("connected to " + e.peer.to_string() + " at " + e.endpoint.remote_addr.to_string() +
                         (e.endpoint.is_dialer() ? " (outbound)" : " (inbound)"));
                   },
                   [](const swarm::ConnectionClosed& e) {
                     say("disconnected from " + e.peer.to_string() + (e.cause ? ": " + e.cause->full() : ""));
                   },
                   [](const swarm::OutgoingConnectionError& e) {
                     say("dial " + (e.peer ? e.peer->to_string() + " " : std::string()) + "failed: " + e.error.full());
                   },
                   [](const swarm::IncomingConnectionError& e) {
                     say("incoming connection from " + e.send_back_addr.to_string() + " failed: " + e.error.full());
                   },
                   [](const swarm::BehaviourEvent& e) { print_member_event(e); },
                   [](const auto&) {},
               },
               event);
  }
}

}  // namespace

// Exits with 2 on bad arguments, 1 when listening fails and 0 after a signal; a failed dial is
// only reported.
int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts) {
    std::cerr << "vorsel-node: " << opts.error().full() << "\nusage: vorsel-node [--port N] [multiaddr...]\n";
    return 2;
  }

  // Declared before the swarm, so it is destroyed after it on every return path.
  asio::io_context io;
  // Not stored anywhere, so the peer id changes with every run.
  auto key = crypto::Ed25519Keypair::generate();

  identify::Config identify_config;
  identify_config.protocol_version = "/vorsel/1.0.0";
  identify_config.interval = 30s;
  identify_config.cache_size = 100;
  auto identify = std::make_shared<identify::Behaviour>(key.public_key(), identify_config);
  auto ping = std::make_shared<ping::Behaviour>(ping::Config{.interval = 15s, .timeout = 20s});

  // Built and destroyed while the io_context is not running, as the swarm allows.
  auto sw = std::make_unique<swarm::Swarm>(io.get_executor(), key,
                                           std::vector<swarm::NetworkBehaviourPtr>{identify, ping});
  say("peer id " + sw->local_peer_id().to_string());

  auto listen = Multiaddr::from_tcp("0.0.0.0", opts->port);
  if (auto l = sw->listen_on(listen); !l) {
    std::cerr << "vorsel-node: cannot listen on " << listen.to_string() << ": " << l.error().full() << "\n";
    return 1;
  }
  // Reports only dials refused at once; later failures arrive as OutgoingConnectionError events.
  for (const auto& addr : opts->dial) {
    if (auto d = sw->dial(addr); !d) say("dial " + addr.to_string() + " failed: " + d.error().full());
  }

  asio::co_spawn(sw->executor(), print_events(sw), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  // Waits once: a second signal during the grace period has no handler and changes nothing.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    say("shutting down");
    // Closing the swarm on its strand lets the connections end in order; whatever has
    // not ended within the grace period is dropped with the io_context.
    asio::post(sw->executor(), [&] { sw.reset(); });
    // Counts from the signal, not from the end of the posted reset.
    grace.expires_after(kShutdownGrace);
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  io.run();
  // Does nothing if the posted reset has run; otherwise the swarm is destroyed here, with the
  // io_context already stopped.
  sw.reset();
  return 0;
}
