#include "tests/interop/cpp_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>

#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "tests/interop/echo_member.hpp"
#include "tests/interop/echo_protocol.hpp"

namespace interop {

namespace asio = boost::asio;
namespace swarm = libp2p::swarm;
using libp2p::Errc;
using libp2p::fail;
using libp2p::Result;

namespace {

// Tests pause between steps; the connection must not close for idleness meanwhile.
constexpr std::chrono::minutes kIdleTimeout{10};

swarm::SwarmConfig node_config() {
  swarm::SwarmConfig c;
  c.idle_connection_timeout = kIdleTimeout;
  return c;
}

template <class E>
const E* behaviour_event(const swarm::SwarmEvent& ev, size_t member) {
  auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
  if (!b || b->member != member) return nullptr;
  return std::any_cast<E>(&b->event);
}

}  // namespace

CppNode::CppNode(libp2p::crypto::Ed25519Keypair identity)
    : peer_id_(libp2p::PeerId::from_public_key(identity.public_key())), echo_(std::make_shared<EchoMember>()) {
  auto identify = std::make_shared<libp2p::identify::Behaviour>(identity.public_key());
  identify->set_local_protocols({std::string(libp2p::ping::kProtocolId), std::string(kEchoProtocol)});
  auto ping = std::make_shared<libp2p::ping::Behaviour>();
  // Built before the thread runs the context, so no strand is needed yet.
  swarm_ = std::make_unique<swarm::Swarm>(ioc_.get_executor(), std::move(identity),
                                          std::vector<swarm::NetworkBehaviourPtr>{identify, ping, echo_},
                                          node_config());
  asio::co_spawn(swarm_->executor(), pump_events(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

CppNode::~CppNode() {
  ioc_.stop();
  thread_.join();
  events_.close();
  // The context no longer runs, so the swarm may go from this thread.
  swarm_.reset();
}

libp2p::awaitable<void> CppNode::pump_events() {
  for (;;) events_.push(co_await swarm_->next_event());
}

template <class F>
auto CppNode::on_strand(F f) -> decltype(f()) {
  using R = decltype(f());
  return asio::co_spawn(
             swarm_->executor(), [&f]() -> libp2p::awaitable<R> { co_return f(); }, asio::use_future)
      .get();
}

std::optional<swarm::SwarmEvent> CppNode::wait_event(const std::function<bool(const swarm::SwarmEvent&)>& match,
                                                     std::chrono::milliseconds limit) {
  return events_.take(match, limit);
}

Result<libp2p::Multiaddr> CppNode::listen() {
  auto addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  if (!addr) return fail(std::move(addr).error());
  auto id = on_strand([&] { return swarm_->listen_on(*addr); });
  if (!id) return fail(std::move(id).error().context("listen"));
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* a = std::get_if<swarm::NewListenAddr>(&e);
    return a && a->listener_id == *id;
  });
  if (!ev) return fail(Errc::timeout, "no listen address reported");
  return std::get<swarm::NewListenAddr>(*ev).address.with_p2p(peer_id_);
}

Result<libp2p::PeerId> CppNode::dial(const libp2p::Multiaddr& addr) {
  auto id = on_strand([&] { return swarm_->dial(addr); });
  if (!id) return fail(std::move(id).error());
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    if (auto* ok = std::get_if<swarm::ConnectionEstablished>(&e)) return ok->connection_id == *id;
    if (auto* err = std::get_if<swarm::OutgoingConnectionError>(&e)) return err->connection_id == *id;
    return false;
  });
  if (!ev) return fail(Errc::timeout, "dial " + addr.to_string() + " had no outcome");
  if (auto* err = std::get_if<swarm::OutgoingConnectionError>(&*ev)) return fail(err->error);
  return std::get<swarm::ConnectionEstablished>(*ev).peer;
}

Result<libp2p::identify::IdentifyInfo> CppNode::identify_info(const libp2p::PeerId& peer) {
  namespace id = libp2p::identify;
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* i = behaviour_event<id::Event>(e, kIdentifyMember);
    if (!i) return false;
    if (auto* r = std::get_if<id::Received>(i)) return r->peer == peer;
    if (auto* f = std::get_if<id::Failed>(i)) return f->peer == peer;
    return false;
  });
  if (!ev) return fail(Errc::timeout, "no identify exchange with " + peer.to_string());
  const auto& i = *behaviour_event<id::Event>(*ev, kIdentifyMember);
  if (auto* f = std::get_if<id::Failed>(&i)) return fail(Errc::failed, "identify failed: " + f->error);
  return std::get<id::Received>(i).info;
}

Result<std::chrono::nanoseconds> CppNode::ping_result(const libp2p::PeerId& peer) {
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* p = behaviour_event<libp2p::ping::Event>(e, kPingMember);
    return p && p->peer == peer;
  });
  if (!ev) return fail(Errc::timeout, "no ping outcome for " + peer.to_string());
  return behaviour_event<libp2p::ping::Event>(*ev, kPingMember)->result;
}

Result<void> CppNode::echo(const libp2p::PeerId& peer, uint64_t bytes, size_t streams) {
  auto context = on_strand([&] { return echo_->context_for(peer); });
  if (!context) return fail(Errc::closed, "not connected to " + peer.to_string());
  std::mt19937_64 seeds(std::random_device{}());
  std::vector<std::future<Result<void>>> done;
  for (size_t i = 0; i < streams; ++i) {
    done.push_back(asio::co_spawn(
        swarm_->executor(),
        [context, bytes, seed = seeds()]() -> libp2p::awaitable<Result<void>> {
          // Built outside the co_await: g++ 12 miscompiles initializer lists inside one.
          std::vector<std::string> protocols{std::string(kEchoProtocol)};
          auto s = co_await context->open_stream(std::move(protocols));
          if (!s) co_return fail(std::move(s).error().context("opening an echo stream"));
          co_return co_await exchange_echo(*s->stream, bytes, seed);
        },
        asio::use_future));
  }
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i].wait_for(kCppWaitTimeout) != std::future_status::ready)
      return fail(Errc::timeout, "echo stream " + std::to_string(i) + " did not finish");
    if (auto r = done[i].get(); !r) return fail(std::move(r).error().context("echo stream " + std::to_string(i)));
  }
  return {};
}

size_t CppNode::connection_count() {
  return on_strand([&] { return swarm_->connection_count(); });
}

}  // namespace interop
