/*
 * Runs a libp2p swarm with identify, ping, echo, Kademlia, gossipsub and request-response members
 * on a thread of its own, behind calls that block the test thread. Actions go to the swarm's
 * executor through on_strand. pump_events moves what the swarm reports into events_, where
 * wait_event picks out the outcome, usually by the id the action returned. Kademlia calls add
 * query_reports on top, which gathers a query's reports up to the last one. The blocking calls
 * must come from outside the node's thread, which has to stay free to produce the results they
 * wait for.
 */
#include "tests/interop/cpp_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>

#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/kad/kad_behaviour.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "libp2p/protocols/request_response/bytes_codec.hpp"
#include "libp2p/protocols/request_response/request_response_behaviour.hpp"
#include "tests/interop/echo_member.hpp"
#include "tests/interop/echo_protocol.hpp"

namespace interop {

namespace asio = boost::asio;
namespace swarm = libp2p::swarm;
namespace kad = libp2p::kad;
namespace gossipsub = libp2p::gossipsub;
namespace rr = libp2p::request_response;
using libp2p::Bytes;
using libp2p::Errc;
using libp2p::PeerId;
using libp2p::fail;
using libp2p::Result;

namespace {

// Tests pause between steps; the connection must not close for idleness meanwhile.
constexpr std::chrono::minutes kIdleTimeout{10};
// 1 MiB, given to BytesCodec for both of its limits.
constexpr size_t kMaxRequestBytes = 1024 * 1024;
// Pause between two looks at the routing table in wait_routable.
constexpr std::chrono::milliseconds kRoutablePoll{50};

using RequestMember = rr::Behaviour<Bytes, Bytes>;
using RequestEvent = RequestMember::EventType;

kad::KademliaConfig kad_config() {
  kad::KademliaConfig c;
  // js peers only route to servers, and loopback addresses are never confirmed external.
  c.mode = kad::Mode::server;
  return c;
}

// Outbound only: the node sends requests on this protocol and does not offer to answer them.
rr::RequestResponseConfig request_config() {
  rr::RequestResponseConfig c;
  c.protocols.push_back({std::string(kRequestProtocol), rr::ProtocolSupport::Outbound});
  c.request_timeout = std::chrono::seconds(30);
  return c;
}

swarm::SwarmConfig node_config() {
  swarm::SwarmConfig c;
  c.idle_connection_timeout = kIdleTimeout;
  return c;
}

// The event of type E if it came from the given member, otherwise null. The k...Member constants
// passed in must agree with the numbers the swarm gives its members, so a change to the member
// list in the constructor has to be matched there. The pointer refers into `ev` and is valid only
// as long as that is.
template <class E>
const E* behaviour_event(const swarm::SwarmEvent& ev, size_t member) {
  auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
  if (!b || b->member != member) return nullptr;
  return std::any_cast<E>(&b->event);
}

}  // namespace

// Typed handles to members the swarm also holds, kept so that methods can call them directly. Ping
// has none because only its events are used, and echo_ is a field of CppNode itself.
struct CppNodeMembers {
  std::shared_ptr<libp2p::identify::Behaviour> identify;
  std::shared_ptr<kad::Behaviour> kad;
  std::shared_ptr<gossipsub::GossipsubBehaviour> gossip;
  std::shared_ptr<RequestMember> request;
};

// peer_id_ is taken from `identity` first, and the members below use the key as well; it is moved
// into the swarm last, after which it must not be read. A new protocol has to be added both to the
// member list and to the protocols identify announces.
CppNode::CppNode(libp2p::crypto::Ed25519Keypair identity)
    : peer_id_(libp2p::PeerId::from_public_key(identity.public_key())),
      echo_(std::make_shared<EchoMember>()),
      members_(std::make_unique<CppNodeMembers>()) {
  auto& m = *members_;
  m.identify = std::make_shared<libp2p::identify::Behaviour>(identity.public_key());
  // js gossipsub opens its stream only to peers whose identify lists a meshsub protocol.
  m.identify->set_local_protocols({std::string(libp2p::ping::kProtocolId), std::string(kEchoProtocol),
                                   std::string(kad::kProtocolId), std::string(gossipsub::kProtocolV11),
                                   std::string(gossipsub::kProtocolV10)});
  auto ping = std::make_shared<libp2p::ping::Behaviour>();
  // The context has one thread, so its executor serialises like the swarm's strand.
  m.kad = std::make_shared<kad::Behaviour>(ioc_.get_executor(), peer_id_, kad_config());
  m.gossip = std::make_shared<gossipsub::GossipsubBehaviour>(gossipsub::GossipsubConfig{},
                                                            gossipsub::MessageAuthor::from_ed25519(identity));
  m.request = std::make_shared<RequestMember>(std::make_shared<rr::BytesCodec>(kMaxRequestBytes, kMaxRequestBytes),
                                              request_config());
  // Built before the thread runs the context, so no strand is needed yet.
  swarm_ = std::make_unique<swarm::Swarm>(
      ioc_.get_executor(), std::move(identity),
      std::vector<swarm::NetworkBehaviourPtr>{m.identify, ping, echo_, m.kad, m.gossip, m.request}, node_config());
  // Queued before the thread starts, so that run() has work and does not return at once.
  asio::co_spawn(swarm_->executor(), pump_events(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

CppNode::~CppNode() {
  // Stop and join come first: the pump runs on that thread and uses swarm_, members_ and events_,
  // so none of them may go while it can still be resumed.
  ioc_.stop();
  thread_.join();
  events_.close();
  // The context no longer runs, so the swarm may go from this thread.
  swarm_.reset();
}

libp2p::awaitable<void> CppNode::pump_events() {
  for (;;) {
    auto ev = co_await swarm_->next_event();
    // Wired as a node wires them: what identify learns feeds Kademlia's routing table.
    if (auto* i = behaviour_event<libp2p::identify::Event>(ev, kIdentifyMember)) {
      // Addresses are handed over before the protocols, so Kademlia already knows where the peer
      // can be reached when it learns what the peer speaks.
      if (auto* r = std::get_if<libp2p::identify::Received>(i)) {
        for (const auto& a : r->info.listen_addrs) members_->kad->add_address(r->peer, a);
        members_->kad->on_peer_protocols(r->peer, r->info.protocols);
      }
    }
    // Pushed only after Kademlia has been fed. A test that sees the identify event can therefore
    // rely on add_address and on_peer_protocols having been called for it. The move also has to be
    // last, as `i` and `r` point into `ev`.
    events_.push(std::move(ev));
  }
}

// Runs `f` as a coroutine on the swarm's executor and returns its result, rethrowing what it
// throws. The lambda holds `f` by reference, which works because get() keeps this frame alive
// until `f` is done. Called from the node's own thread it would deadlock.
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
  // The request used port 0, so the port is known only from this event. Matching the listener id
  // keeps the address of another listen() call from being taken for this one.
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* a = std::get_if<swarm::NewListenAddr>(&e);
    return a && a->listener_id == *id;
  });
  if (!ev) return fail(Errc::timeout, "no listen address reported");
  return std::get<swarm::NewListenAddr>(*ev).address.with_p2p(peer_id_);
}

// A dial can fail twice: at once, when the swarm refuses to start it, or later through an error
// event. Both outcomes carry the connection id, so dials to the same peer are not confused. The
// result is the peer found at the other end, which lets the caller compare it with the one
// expected.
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
    // A failed exchange ends the wait too, so the caller gets identify's own error at once instead
    // of a timeout.
    if (auto* r = std::get_if<id::Received>(i)) return r->peer == peer;
    if (auto* f = std::get_if<id::Failed>(i)) return f->peer == peer;
    return false;
  });
  if (!ev) return fail(Errc::timeout, "no identify exchange with " + peer.to_string());
  const auto& i = *behaviour_event<id::Event>(*ev, kIdentifyMember);
  if (auto* f = std::get_if<id::Failed>(&i)) return fail(Errc::failed, "identify failed: " + f->error);
  return std::get<id::Received>(i).info;
}

// Takes a ping outcome for the peer, good or bad: the event's result is itself a round-trip time
// or an error and is passed on as it is. No ping is started here; the ping member does that by
// itself.
Result<std::chrono::nanoseconds> CppNode::ping_result(const libp2p::PeerId& peer) {
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* p = behaviour_event<libp2p::ping::Event>(e, kPingMember);
    return p && p->peer == peer;
  });
  if (!ev) return fail(Errc::timeout, "no ping outcome for " + peer.to_string());
  return behaviour_event<libp2p::ping::Event>(*ev, kPingMember)->result;
}

// Runs `streams` exchanges at once over one connection, each with the full `bytes`: 3 streams of
// 1000 bytes ask for 3000 in total. Success means that all of them succeeded; with `streams` at 0
// it only shows that the peer is connected.
Result<void> CppNode::echo(const libp2p::PeerId& peer, uint64_t bytes, size_t streams) {
  auto context = on_strand([&] { return echo_->context_for(peer); });
  if (!context) return fail(Errc::closed, "not connected to " + peer.to_string());
  std::mt19937_64 seeds(std::random_device{}());
  std::vector<std::future<Result<void>>> done;
  for (size_t i = 0; i < streams; ++i) {
    // Everything is captured by value, because a timeout below returns while other coroutines may
    // still be running. Each stream gets its own seed, drawn here on the calling thread since the
    // generator is not shared with the swarm's.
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
    // The limit applies to one stream at a time, so n slow streams can take up to n times as long.
    // Leaving early does not block, as futures from use_future do not wait in their destructor.
    if (done[i].wait_for(kCppWaitTimeout) != std::future_status::ready)
      return fail(Errc::timeout, "echo stream " + std::to_string(i) + " did not finish");
    if (auto r = done[i].get(); !r) return fail(std::move(r).error().context("echo stream " + std::to_string(i)));
  }
  return {};
}

// Gathers the reports of one query in order until one is marked last. A query with three reports
// goes round three times, as only the third has step.last set. A successful result is never empty,
// which is why callers may use back() unchecked.
Result<std::vector<kad::OutboundQueryProgressed>> CppNode::query_reports(kad::QueryId id) {
  std::vector<kad::OutboundQueryProgressed> reports;
  while (reports.empty() || !reports.back().step.last) {
    auto ev = wait_event([&](const swarm::SwarmEvent& e) {
      auto* k = behaviour_event<kad::Event>(e, kKadMember);
      auto* p = k ? std::get_if<kad::OutboundQueryProgressed>(k) : nullptr;
      return p && p->id == id;
    });
    if (!ev) return fail(Errc::timeout, id.debug() + " did not end");
    reports.push_back(std::get<kad::OutboundQueryProgressed>(*behaviour_event<kad::Event>(*ev, kKadMember)));
  }
  return reports;
}

// Three stages can fail: storing the record locally or starting the query, waiting for its end,
// and the query itself, for example when too few peers confirm to meet `quorum`. Only the last
// report is read for the verdict.
Result<void> CppNode::put_record(Bytes key, Bytes value, size_t quorum) {
  kad::Record record{std::move(key), std::move(value), std::nullopt, std::nullopt};
  auto id = on_strand([&] { return members_->kad->put_record(std::move(record), kad::Quorum::n(quorum)); });
  if (!id) return fail(std::move(id).error().context("put"));
  auto reports = query_reports(*id);
  if (!reports) return fail(std::move(reports).error());
  const auto& put = std::get<kad::query_result::PutRecord>(reports->back().result);
  if (!put.result) return fail(Errc::failed, put.result.error().debug());
  return {};
}

Result<CppNode::RecordLookup> CppNode::get_record(Bytes key) {
  auto id = on_strand([&] { return members_->kad->get_record(std::move(key)); });
  auto reports = query_reports(id);
  if (!reports) return fail(std::move(reports).error());
  RecordLookup found;
  for (const auto& r : *reports) {
    const auto& get = std::get<kad::query_result::GetRecord>(r.result);
    if (!get.result) {
      // Not an error for the caller: the loop ends and whatever was found so far is returned,
      // possibly an empty lookup. Other errors discard the partial result.
      if (get.result.error().kind == kad::GetRecordError::Kind::not_found) break;
      return fail(Errc::failed, get.result.error().debug());
    }
    auto* f = std::get_if<kad::FoundRecord>(&*get.result);
    // A successful report without a record carries no value to collect.
    if (!f) continue;
    // A record with a peer came from that peer and is added to the list, so several holders of one
    // key give several entries. One without a peer is our own copy.
    if (f->record.peer) found.network.emplace_back(*f->record.peer, f->record.record.value);
    else found.local = f->record.record.value;
  }
  return found;
}

Result<std::vector<PeerId>> CppNode::closest_peers(Bytes key) {
  auto id = on_strand([&] { return members_->kad->get_closest_peers(std::move(key)); });
  auto reports = query_reports(id);
  if (!reports) return fail(std::move(reports).error());
  // Only the last report is used here, whereas get_record and providers read all of theirs.
  const auto& r = std::get<kad::query_result::GetClosestPeers>(reports->back().result);
  if (!r.result) return fail(Errc::failed, r.result.error().debug());
  return r.result->peers;
}

Result<void> CppNode::start_providing(Bytes key) {
  auto id = on_strand([&] { return members_->kad->start_providing(std::move(key)); });
  if (!id) return fail(std::move(id).error().context("start providing"));
  auto reports = query_reports(*id);
  if (!reports) return fail(std::move(reports).error());
  const auto& r = std::get<kad::query_result::StartProviding>(reports->back().result);
  if (!r.result) return fail(Errc::failed, r.result.error().debug());
  return {};
}

// Joins the providers of all reports without removing repeats: reports naming A and B, then B,
// give A, B, B. A key without providers gives an empty list and no error, as long as the query
// itself succeeds.
Result<std::vector<PeerId>> CppNode::providers(Bytes key) {
  auto id = on_strand([&] { return members_->kad->get_providers(std::move(key)); });
  auto reports = query_reports(id);
  if (!reports) return fail(std::move(reports).error());
  std::vector<PeerId> found;
  for (const auto& r : *reports) {
    const auto& p = std::get<kad::query_result::GetProviders>(r.result);
    if (!p.result) return fail(Errc::failed, p.result.error().debug());
    if (auto* f = std::get_if<kad::FoundProviders>(&*p.result))
      found.insert(found.end(), f->providers.begin(), f->providers.end());
  }
  return found;
}

// Reads this node's own store and sends no query, so it shows what other peers have announced to
// us. It goes through the strand because the store is changed on the node's thread.
std::vector<kad::ProviderRecord> CppNode::stored_providers(const libp2p::Bytes& key) {
  return on_strand([&] { return members_->kad->store().providers(key, kad::Clock::now()); });
}

// Polls the table itself instead of waiting for an event, so a peer that entered before the call
// is noticed at once. Each look is a separate strand step, which leaves the node free to handle
// identify in between.
Result<void> CppNode::wait_routable(const PeerId& peer) {
  const auto deadline = std::chrono::steady_clock::now() + kCppWaitTimeout;
  while (!on_strand([&] { return members_->kad->routing_table().contains(peer); })) {
    if (std::chrono::steady_clock::now() > deadline)
      return fail(Errc::timeout, peer.to_string() + " never entered the routing table");
    std::this_thread::sleep_for(kRoutablePoll);
  }
  return {};
}

// Returns once our own member has taken the subscription, not when peers have heard of it.
// wait_subscribed is about the other direction, a remote peer's subscription.
void CppNode::subscribe(const std::string& topic) {
  on_strand([&] { return members_->gossip->subscribe(topic); });
}

Result<std::string> CppNode::publish(const std::string& topic, Bytes data) {
  auto r = on_strand([&] { return members_->gossip->publish(topic, std::move(data)); });
  if (!r) return fail(Errc::failed, r.error().debug());
  return *r;
}

Result<void> CppNode::wait_subscribed(const PeerId& peer, const std::string& topic) {
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* g = behaviour_event<gossipsub::GossipsubEvent>(e, kGossipMember);
    auto* s = g ? std::get_if<gossipsub::SubscribedEvent>(g) : nullptr;
    // Both peer and topic must match, since a peer announces its topics one by one and other peers
    // may join the same topic.
    return s && s->peer == peer && s->topic == topic;
  });
  if (!ev) return fail(Errc::timeout, peer.to_string() + " never subscribed to " + topic);
  return {};
}

// A timeout gives nullopt and not an error, so a test can also use a short `limit` to check that
// nothing arrives. Messages on other topics do not match.
std::optional<gossipsub::MessageEvent> CppNode::next_message(const std::string& topic,
                                                            std::chrono::milliseconds limit) {
  auto ev = wait_event(
      [&](const swarm::SwarmEvent& e) {
        auto* g = behaviour_event<gossipsub::GossipsubEvent>(e, kGossipMember);
        auto* m = g ? std::get_if<gossipsub::MessageEvent>(g) : nullptr;
        return m && m->message.topic == topic;
      },
      limit);
  if (!ev) return std::nullopt;
  return std::get<gossipsub::MessageEvent>(*behaviour_event<gossipsub::GossipsubEvent>(*ev, kGossipMember));
}

// The request's failure event is matched along with its response, so a refused protocol or a lost
// connection is reported with its cause and does not run into the wait limit.
Result<Bytes> CppNode::request(const PeerId& peer, Bytes body) {
  auto id = on_strand([&] { return members_->request->send_request(peer, std::move(body)); });
  auto ev = wait_event([&](const swarm::SwarmEvent& e) {
    auto* r = behaviour_event<RequestEvent>(e, kRequestMember);
    if (!r) return false;
    if (auto* ok = std::get_if<rr::ResponseReceived<Bytes>>(r)) return ok->request_id == id;
    if (auto* bad = std::get_if<rr::OutboundFailureEvent>(r)) return bad->request_id == id;
    return false;
  });
  if (!ev) return fail(Errc::timeout, "no outcome for the request to " + peer.to_string());
  const auto& r = *behaviour_event<RequestEvent>(*ev, kRequestMember);
  if (auto* bad = std::get_if<rr::OutboundFailureEvent>(&r)) return fail(Errc::failed, bad->error.debug());
  return std::get<rr::ResponseReceived<Bytes>>(r).response;
}

// Asked on the strand, so the count is taken between two steps of the swarm and not in the middle
// of a change.
size_t CppNode::connection_count() {
  return on_strand([&] { return swarm_->connection_count(); });
}

}  // namespace interop
