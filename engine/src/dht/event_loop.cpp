/*
 * Runs the node's network as one coroutine that takes client commands, timer work and swarm events
 * in turn. A command that must wait for the network leaves its reply sender in a map keyed by
 * query, request or peer, and the later event with the same key takes it out and answers. Seeds
 * get further work: they are redialled, listened through as relays, registered at and asked for
 * other peers. The loop's state has no lock because it is used on the loop's strand alone;
 * NodeStopper, which other threads may call, has its own mutex.
 */
#include "engine/src/dht/event_loop.hpp"

#include <algorithm>
#include <random>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_serving.hpp"
#include "engine/src/dht/explicit_gossip_peers.hpp"
#include "engine/src/dht/identified_peers.hpp"
#include "engine/src/dht/seed_redial.hpp"
#include "engine/src/dht/swarm_event_lanes.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/log_throttle.hpp"
#include "libp2p/core/overloaded.hpp"

namespace vorsel {

namespace asio = boost::asio;
namespace kad = libp2p::kad;
namespace rr = libp2p::request_response;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::swarm::SwarmEvent;
using Clock = std::chrono::steady_clock;

// The flag is set before the wake-up, so that the loop finds it set when its wait ends. `wake` is
// copied out and called after the mutex is released, so the loop's function never runs under the
// lock. A stop that comes before run() has installed the function needs no wake-up: the loop tests
// the flag before its first turn.
void NodeStopper::stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool NodeStopper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// True once finished() has been called, false when `limit` passes first. The predicate lets a call
// made after the end return at once and ignores spurious wake-ups. Calling this on the loop's own
// strand would block the very work it waits for.
bool NodeStopper::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return finished_; });
}

// The last step of run(). `wake_` is cleared because it refers to a timer in run()'s frame, which
// is about to go; a later stop() then just sets the flag.
void NodeStopper::finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_ = nullptr;
  }
  cv_.notify_all();
}

// Gives <relay>/p2p-circuit. Listening on that address asks the relay for a reservation, through
// which other peers can reach this node.
Multiaddr relay_listen_address(const Multiaddr& relay) {
  Multiaddr a = relay;
  a.push(libp2p::Proto::p2p_circuit);
  return a;
}

// Gives <relay>/p2p-circuit/p2p/<target>, the address to dial for reaching `target` through the
// relay.
Multiaddr relay_route(const Multiaddr& relay, const PeerId& target) {
  return relay_listen_address(relay).with_p2p(target);
}

namespace {

// A seed that refused a registration as unavailable (it runs no rendezvous point) is asked
// again only after this long, not at every discovery round or connection.
constexpr std::chrono::minutes kRefusedRegistrationWait{10};
// Commands are cheap to start (none waits for the network on this strand), so a turn takes
// those already queued up to this many: a share's burst of announcements, each answered when
// started, does not wait a whole round of swarm events per command.
constexpr int kCommandsPerTurn = 16;

std::string peer_text(const PeerId& p) { return p.to_string(); }

std::string optional_peer_debug(const std::optional<PeerId>& p) {
  return p ? "Some(" + kad::debug_peer(*p) + ")" : "None";
}

// The port of the first TCP component, if any.
std::optional<uint16_t> first_tcp_port(const Multiaddr& a) {
  // A TCP component holds its port as two bytes, high byte first: 0x0F 0xA1 is 15 * 256 + 161 =
  // 4001.
  for (const auto& c : a.components()) {
    if (c.proto == libp2p::Proto::tcp && c.value.size() == 2) return static_cast<uint16_t>((c.value[0] << 8) | c.value[1]);
  }
  return std::nullopt;
}

bool has_p2p(const Multiaddr& a) {
  return std::any_of(a.components().begin(), a.components().end(),
                     [](const auto& c) { return c.proto == libp2p::Proto::p2p; });
}

std::vector<PeerId> seed_peers(const std::vector<Seed>& seeds) {
  std::vector<PeerId> out;
  for (const auto& s : seeds) out.push_back(s.peer);
  return out;
}

// The seeds to keep dialling: a node named among its own seeds never dials itself.
std::vector<PeerId> remote_seed_peers(const std::vector<Seed>& seeds, const PeerId& local) {
  std::vector<PeerId> out;
  for (const auto& s : seeds)
    if (s.peer != local) out.push_back(s.peer);
  return out;
}

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// A debug line whose text is only made when debug lines are kept: the periodic exchanges
// (identify every interval on every connection) would otherwise spell out peer ids and
// addresses for nothing.
template <class MakeText>
void debug_line(MakeText&& make) {
  if (log::enabled(log::Level::debug)) log::debug(log::kDht, make());
}

template <class T>
const T* member_event(const std::any& event) {
  // The pointer form of any_cast gives null for another type, so an unexpected event is passed
  // over instead of throwing.
  return std::any_cast<T>(&event);
}

}  // namespace

// The loop's state and handlers. The order of the fields matters, since they are initialised in
// it: `in_` comes first because `swarm_` and `b_` refer into it, `b_` comes before
// `explicit_peers_`, which is built from it, and `jitter_rng_` before `seed_redial_`, whose
// callback draws from it. Those references, and the callback's `this`, are also why the object
// must stay where it was made; run() shares it by pointer.
class NodeLoop {
 public:
  explicit NodeLoop(LoopInputs in)
      : in_(std::move(in)),
        swarm_(*in_.swarm),
        b_(in_.behaviour),
        explicit_peers_(b_.gossipsub, seed_peers(in_.seeds)),
        seed_redial_(remote_seed_peers(in_.seeds, in_.local), in_.seed_backoff,
                     [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(jitter_rng_); }) {}

  static asio::awaitable<void> run(std::shared_ptr<NodeLoop> self);

 private:
  // ---- sources
  void handle_command(NetCmd cmd);
  void handle_swarm_event(SwarmEvent ev);
  void on_discovery_tick();
  // Dials the seeds whose wait is over; false when none was due.
  bool redial_due_seeds();

  // ---- commands
  void on_put(net_cmd::PutRecord c);
  void on_get(net_cmd::GetRecord c);
  void on_publish(net_cmd::Publish c);
  void on_request_chunk(net_cmd::RequestChunk c);
  void on_start_providing(net_cmd::StartProviding c);
  void on_get_providers(net_cmd::GetProviders c);
  void on_ensure_connected(net_cmd::EnsureConnected c);
  void on_wait_for_identify(net_cmd::WaitForIdentify c);
  void on_count_connected_peers(net_cmd::CountConnectedPeers c);

  // ---- member events
  void on_kademlia(const kad::Event& e);
  void on_gossipsub(libp2p::gossipsub::GossipsubEvent& e);
  void on_identify(const libp2p::identify::Event& e);
  void on_rendezvous(const libp2p::rendezvous::Event& e);
  void on_relay(const libp2p::relay::Event& e);
  void on_dcutr(const libp2p::dcutr::Event& e);
  void on_autonat(const libp2p::autonat::Event& e);
  void on_chunk(ChunkEvent& e);

  // ---- swarm events
  void on_connection_established(const libp2p::swarm::ConnectionEstablished& e);
  void on_outgoing_error(const libp2p::swarm::OutgoingConnectionError& e);
  void on_new_listen_addr(const libp2p::swarm::NewListenAddr& e);

  void on_last_connection_closed(const PeerId& p);

  // Seeds whose dial at start could not even begin wait for their first retry.
  void check_seed_dials_at_start();
  void redial_seed(const PeerId& seed);
  // A failed dial of a seed that is not connected: the first in a row is logged at WARN, the
  // later ones through the throttle; the seed waits for its next dial.
  void seed_dial_failed(const PeerId& seed, const std::string& line);
  void send_discovery(const PeerId& seed);
  // `log_skips` is true for a new connection and false for the periodic tick, which would
  // otherwise log the same skip at every round.
  void register_at_seed(const PeerId& seed, bool log_skips);
  void dial_discovered(const PeerId& node, const libp2p::rendezvous::Registration& reg);
  bool is_seed(const PeerId& p) const {
    return std::any_of(in_.seeds.begin(), in_.seeds.end(), [&](const Seed& s) { return s.peer == p; });
  }

  LoopInputs in_;
  libp2p::swarm::Swarm& swarm_;
  Behaviour& b_;
  ExplicitGossipPeers explicit_peers_;

  // Callers waiting for a Kademlia query, from its start until its first result event. The same
  // holds for the two maps below. A sender destroyed unused makes its caller fail with the
  // operation's `dropped` text.
  std::map<kad::QueryId, OneshotSender<Result<void>>> pending_puts_;
  std::map<kad::QueryId, OneshotSender<Result<std::optional<libp2p::Bytes>>>> pending_gets_;
  std::map<kad::QueryId, OneshotSender<Result<std::vector<PeerId>>>> pending_providers_;
  // Announcements waiting in the Kademlia member for a slot, answered when they start.
  std::map<rr::OutboundRequestId, OneshotSender<Result<libp2p::Bytes>>> pending_chunks_;
  // `identified` and `known_addrs` in one bounded book.
  IdentifiedPeers identified_{kMaxIdentifiedPeers, kMaxKnownAddrsPerPeer};
  // Callers of EnsureConnected by peer. The next connection to the peer answers all of them,
  // whichever side opened it, and a failed dial that names the peer fails all of them.
  std::map<PeerId, std::vector<OneshotSender<Result<void>>>> pending_connections_;
  // The dials that EnsureConnected started and that have not ended: while one to a peer
  // runs, a further EnsureConnected waits for it instead of making a second connection.
  std::map<libp2p::swarm::ConnectionId, PeerId> connecting_;
  // Peers can fill the gossip queue at will: one line per drop would flood the log.
  log::Throttle queue_full_log_;
  // Callers of WaitForIdentify by peer, answered together by the next identify message received
  // from it.
  std::map<PeerId, std::vector<OneshotSender<Result<void>>>> identify_waiters_;
  // Seeds that hold our registration; the set below has those with a request under way. A seed is
  // in at most one of them, and being in either stops another request.
  std::set<PeerId> rendezvous_registered_;
  std::set<PeerId> rendezvous_inflight_;
  // Peers already handed to dial_discovered. Entries stay for the life of the loop, so a peer that
  // turns up in round after round, or at several seeds, is handled once.
  std::set<PeerId> discovered_;
  // Seeds whose discovery waits for a connection: asked as soon as they are connected.
  std::set<PeerId> discovery_held_;
  std::mt19937 jitter_rng_{std::random_device{}()};
  SeedRedial seed_redial_;
  // An unreachable seed is dialled again for as long as the node runs: one line per failed
  // retry would fill the log of a node that is offline.
  log::Throttle seed_retry_log_{log::ThrottleLimits{.burst = 3, .interval = std::chrono::minutes(5)}};
  // Seeds that refused a registration as unavailable, and when they may be asked again.
  std::map<PeerId, std::chrono::steady_clock::time_point> registration_refused_until_;
  log::Throttle register_failed_log_;
};

// ---------------------------------------------------------------- the iteration

asio::awaitable<void> NodeLoop::run(std::shared_ptr<NodeLoop> self) {
  // `self` lives in the coroutine's frame and keeps the object alive for the whole run. One pass
  // of the loop below handles work from one source and yields; a pass that finds no work sleeps
  // until a source has some.
  NodeLoop& L = *self;
  auto ex = co_await asio::this_coro::executor;
  auto& commands = L.in_.commands.channel();
  asio::steady_timer timer(ex);
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  // A command taken from the queue but not yet handled. The wait at the end of a pass and the
  // 16-command limit both leave one here for a later pass.
  std::optional<NetCmd> ready_cmd;
  // Every event the swarm has ready is taken into its source's lane, and the lanes are
  // served in turn, so that no member's backlog delays another's events.
  SwarmEventLanes ready_evs(L.swarm_.member_count());
  std::mt19937 rng(std::random_device{}());
  // Cleared for good once the queue is seen closed; events and timers go on without commands.
  bool queue_open = true;

  auto stopper = L.in_.stopper;
  if (stopper) {
    std::lock_guard lock(stopper->mutex_);
    // Ends the loop's sleep by cancelling its timer. The cancel is posted to the loop's executor
    // because a timer must not be used from two threads at once, and the weak pointer turns a post
    // that runs after the object has gone into nothing.
    stopper->wake_ = [ex, &timer, alive = std::weak_ptr<NodeLoop>(self)] {
      asio::post(ex, [&timer, alive] {
        if (alive.lock()) timer.cancel();
      });
    };
  }
  auto stop_requested = [&] { return stopper && stopper->stopped(); };
  L.check_seed_dials_at_start();

  while (!stop_requested()) {
    // The first source to be asked is drawn anew for each pass, so a source that always has work
    // cannot shut out the others. A start of 2 asks the swarm, then the commands, then the timers,
    // and stops at the first that had something to do.
    const int start = static_cast<int>(rng() % 3);
    bool handled = false;
    for (int k = 0; k < 3 && !handled; ++k) {
      switch ((start + k) % 3) {
        case 0:  // command queue
          // A command held over from an earlier pass goes first; receiving another now would
          // overwrite it.
          if (!ready_cmd && queue_open) {
            commands.try_receive([&](boost::system::error_code ec, NetCmd cmd) {
              if (!ec) ready_cmd = std::move(cmd);
            });
            if (!commands.is_open()) queue_open = false;
          }
          // After each command the next one is fetched, including after the last of the turn. With
          // 20 commands waiting, 16 are handled, the 17th stays in `ready_cmd` and three remain in
          // the queue.
          for (int taken = 0; ready_cmd && taken < kCommandsPerTurn; ++taken) {
            NetCmd cmd = std::move(*ready_cmd);
            ready_cmd.reset();
            L.handle_command(std::move(cmd));
            handled = true;
            if (queue_open)
              commands.try_receive([&](boost::system::error_code ec, NetCmd next) {
                if (!ec) ready_cmd = std::move(next);
              });
          }
          break;
        case 1:  // timers: discovery (missed ticks follow one another until caught up), seed dials
          if (Clock::now() >= next_tick) {
            // Counted from the tick that was due, not from now, so the period does not drift. With
            // an interval of 10 s, a loop held up from second 5 to second 27 runs the ticks of 10
            // and 20 in a row and then waits for 30.
            next_tick += L.in_.discovery_interval;
            L.on_discovery_tick();
            handled = true;
          } else {
            // Counts as work only if a seed was due; otherwise the pass goes on to the next
            // source.
            handled = L.redial_due_seeds();
          }
          break;
        case 2:  // swarm
          while (auto ev = L.swarm_.try_next_event()) ready_evs.push(std::move(*ev));
          // Everything ready was moved into the lanes, but a single event is handled per pass, so
          // a burst of events leaves room for commands and timers.
          if (auto ev = ready_evs.pop()) {
            L.handle_swarm_event(std::move(*ev));
            handled = true;
          }
          break;
      }
    }
    if (handled) {
      // Let the swarm's own work on this strand run between items.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }

    // Nothing ready: wait for the first source to become ready. Every operation's outcome
    // is looked at, so an item that arrived while the others were being cancelled is kept.
    const auto redial = L.seed_redial_.next_due();
    // Sleeps until the nearer of the two due times: with a tick in 8 s and a seed redial in 3 s,
    // the timer is set to 3 s. stop() uses the same timer to end the sleep early.
    timer.expires_at(redial ? std::min(next_tick, *redial) : next_tick);
    // A closed queue must be left out of the wait: receiving from it would end at once, and the
    // loop would spin instead of sleeping. That is why the wait exists in two forms.
    if (queue_open) {
      // wait_for_one cancels the other operations when the first one ends, yet the group completes
      // only after all of them have reported. The timer's own result is not needed, since the next
      // pass compares the clock with the due times.
      auto [order, cmd_ec, cmd, ev_ex, ev, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              commands.async_receive(asio::deferred),
              asio::co_spawn(ex, L.swarm_.next_event(), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order, (void)timer_ec;
      // An error while the queue is still open just means that this receive was cancelled because
      // another source was ready first.
      if (!cmd_ec) ready_cmd = std::move(cmd);
      else if (!commands.is_open()) queue_open = false;
      // An exception means that next_event() was cancelled or failed, and `ev` then holds no
      // event.
      if (!ev_ex) ready_evs.push(std::move(ev));
    } else {
      auto [order, ev_ex, ev, timer_ec] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, L.swarm_.next_event(), asio::deferred),
                                                            timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order, (void)timer_ec;
      if (!ev_ex) ready_evs.push(std::move(ev));
    }
  }

  // Stopped: the swarm goes on this strand, its goodbyes while the context runs on.
  L.in_.swarm.reset();
  // Told last, so that a true answer from wait_finished() means that the loop has already let go
  // of the swarm. `swarm_` refers to that swarm and must not be used from here on.
  if (stopper) stopper->finished();
}

// Ends when the stopper in `inputs` is stopped. Without a stopper the loop has no end of its own.
asio::awaitable<void> run_event_loop(LoopInputs inputs) {
  auto loop = std::make_shared<NodeLoop>(std::move(inputs));
  co_await NodeLoop::run(loop);
}

// ---------------------------------------------------------------- commands

void NodeLoop::handle_command(NetCmd cmd) {
  // There is no catch-all case, so a new kind of NetCmd does not compile until it has a handler
  // here. The handlers take the command by value and so own its reply sender.
  std::visit(libp2p::Overloaded{
                 [&](net_cmd::PutRecord& c) { on_put(std::move(c)); },
                 [&](net_cmd::GetRecord& c) { on_get(std::move(c)); },
                 [&](net_cmd::Publish& c) { on_publish(std::move(c)); },
                 [&](net_cmd::RequestChunk& c) { on_request_chunk(std::move(c)); },
                 [&](net_cmd::StartProviding& c) { on_start_providing(std::move(c)); },
                 [&](net_cmd::GetProviders& c) { on_get_providers(std::move(c)); },
                 [&](net_cmd::EnsureConnected& c) { on_ensure_connected(std::move(c)); },
                 [&](net_cmd::WaitForIdentify& c) { on_wait_for_identify(std::move(c)); },
                 [&](net_cmd::CountConnectedPeers& c) { on_count_connected_peers(std::move(c)); },
             },
             cmd);
}

void NodeLoop::on_put(net_cmd::PutRecord c) {
  kad::Record record;
  record.key.assign(c.key.begin(), c.key.end());
  record.value = std::move(c.value);
  auto qid = b_.kademlia->put_record(std::move(record), kad::Quorum::majority());
  // No query was started, so no event will come to answer the caller: it is told now.
  if (!qid) {
    c.reply.send(fail(qid.error().message()));
    return;
  }
  // Stored before control returns to the loop, which is what hands out events, so the result
  // cannot be handled before the sender is in the map.
  pending_puts_.insert_or_assign(*qid, std::move(c.reply));
}

void NodeLoop::on_get(net_cmd::GetRecord c) {
  // A lookup has no failure at its start; whatever comes of it arrives as an event in on_kademlia.
  auto qid = b_.kademlia->get_record(libp2p::Bytes(c.key.begin(), c.key.end()));
  pending_gets_.insert_or_assign(qid, std::move(c.reply));
}

void NodeLoop::on_publish(net_cmd::Publish c) {
  // The caller gets the member's immediate result, which is not a receipt from any peer.
  auto r = b_.gossipsub->publish(c.topic, std::move(c.data));
  if (!r) {
    c.reply.send(fail(r.error().debug()));
    return;
  }
  c.reply.send(Result<void>{});
}

void NodeLoop::on_request_chunk(net_cmd::RequestChunk c) {
  // The request id is what ties a later response or failure in on_chunk to this caller.
  auto id = b_.chunk->send_request(c.peer, std::move(c.request));
  log::debug(log::kDht, "[dht] chunk request sent to " + peer_text(c.peer) + " (req_id=" + id.debug() + ")");
  pending_chunks_.insert_or_assign(id, std::move(c.reply));
}

void NodeLoop::on_start_providing(net_cmd::StartProviding c) {
  // A failure after this point reaches only the log, in on_kademlia's StartProviding case, because
  // the caller has its answer by then.
  auto r = b_.kademlia->start_providing(provider_key(c.chunk_id));
  const std::string id = log::escape(c.chunk_id);
  if (!r) {
    const std::string& e = r.error().message();
    log::warn(log::kDht, "[dht] provider announce failed for " + id + ": " + e);
    c.reply.send(fail("start_providing failed: " + e));
    return;
  }
  // Answered now, whether the member runs it at once or keeps it in its line of waiting
  // announcements (it runs a bounded number at a time): the caller never waits for other
  // nodes, nor for other announcements to end.
  log::info(log::kDht, "[dht] provider announcement started for chunk " + id);
  c.reply.send(Result<void>{});
}

void NodeLoop::on_get_providers(net_cmd::GetProviders c) {
  // The key is made by the same provider_key() as for an announcement, so a lookup of a chunk id
  // finds what was announced under it.
  auto qid = b_.kademlia->get_providers(provider_key(c.chunk_id));
  log::debug(log::kDht, "[dht] provider query started for chunk " + log::escape(c.chunk_id));
  pending_providers_.insert_or_assign(qid, std::move(c.reply));
}

// Tries the cheapest way first: an open connection, then a dial to the peer that is already
// running, then the addresses learned through identify, and last a relayed route through each
// seed. The first dial that starts ends the search, and the reply is parked until
// on_connection_established or on_outgoing_error. An accepted dial has only begun, so a later
// failure does not bring the loop back to the remaining addresses.
void NodeLoop::on_ensure_connected(net_cmd::EnsureConnected c) {
  const PeerId& p = c.peer;
  if (swarm_.is_connected(p)) {
    log::debug(log::kDht, "[dht] already connected to " + peer_text(p));
    c.reply.send(Result<void>{});
    return;
  }
  // `connecting_` is keyed by connection id, since that is what the event ending a dial carries.
  // Finding a peer therefore means looking through the values.
  if (std::any_of(connecting_.begin(), connecting_.end(), [&](const auto& d) { return d.second == p; })) {
    pending_connections_[p].push_back(std::move(c.reply));
    return;
  }
  bool had_known = false;
  if (auto known = identified_.addresses(p); !known.empty()) {
    had_known = true;
    for (const auto& addr : known) {
      // By address alone: the dial does not name the peer.
      libp2p::swarm::DialOpts opts;
      // One address per dial, with no others added by the members, so a refusal concerns this
      // address alone and the loop can go on to the next.
      opts.addresses.push_back(addr);
      opts.condition = libp2p::swarm::PeerCondition::always;
      opts.extend_addresses_through_behaviour = false;
      auto d = swarm_.dial(std::move(opts));
      if (!d) {
        log::debug(log::kDht, "[dht] dial to " + peer_text(p) + " at " + addr.to_string() + " failed: " + d.error().full());
        continue;
      }
      log::info(log::kDht, "[dht] dialing peer " + peer_text(p) + " at " + addr.to_string());
      // The dial does not carry the peer's id, so this entry is the record of whom it is meant
      // for.
      connecting_.insert_or_assign(*d, p);
      pending_connections_[p].push_back(std::move(c.reply));
      return;
    }
  }
  // The seeds also serve as relays. They are tried in their configured order, and only when no
  // dial to a known address could start.
  for (const auto& seed : in_.seeds) {
    auto d = swarm_.dial(libp2p::swarm::DialOpts::peer_address(relay_route(seed.addr, p)));
    if (!d) {
      log::debug(log::kDht, "[dht] relay dial to " + peer_text(p) + " via " + peer_text(seed.peer) +
                                " failed: " + d.error().full());
      continue;
    }
    log::info(log::kDht, "[dht] dialing " + peer_text(p) + " via relay " + peer_text(seed.peer));
    connecting_.insert_or_assign(*d, p);
    pending_connections_[p].push_back(std::move(c.reply));
    return;
  }
  // `had_known` separates a peer without any known address from one whose addresses were all
  // refused.
  if (!had_known) {
    c.reply.send(fail("no addresses known for peer " + peer_text(p) + " and relay dial failed"));
  } else {
    c.reply.send(fail("failed to dial peer " + peer_text(p) + ": all addresses failed"));
  }
}

void NodeLoop::on_wait_for_identify(net_cmd::WaitForIdentify c) {
  // A peer already in the book is answered at once. Otherwise the sender waits for on_identify,
  // and the time limit is kept on the client's side by call_for().
  if (identified_.contains(c.peer)) {
    log::debug(log::kDht, "[dht] peer " + peer_text(c.peer) + " already identified");
    c.reply.send(Result<void>{});
    return;
  }
  log::debug(log::kDht, "[dht] waiting for identify from " + peer_text(c.peer));
  identify_waiters_[c.peer].push_back(std::move(c.reply));
}

void NodeLoop::on_count_connected_peers(net_cmd::CountConnectedPeers c) {
  c.reply.send(Result<std::size_t>(swarm_.connected_peers().size()));
}

// ---------------------------------------------------------------- swarm events

void NodeLoop::handle_swarm_event(SwarmEvent ev) {
  using namespace libp2p::swarm;
  // `member` is a position in the list the swarm was given, so the Member enumeration and that
  // list must have the same order. If they differed, an event would reach the wrong case, its cast
  // would give null and the event would be lost without a trace.
  if (auto* b = std::get_if<BehaviourEvent>(&ev)) {
    switch (static_cast<Member>(b->member)) {
      case Member::Kademlia:
        if (auto* e = member_event<kad::Event>(b->event)) on_kademlia(*e);
        break;
      case Member::Gossipsub:
        // Taken through a pointer to non-const, as for chunk events below: the handlers move
        // message data out of the event instead of copying it.
        if (auto* e = std::any_cast<libp2p::gossipsub::GossipsubEvent>(&b->event)) on_gossipsub(*e);
        break;
      case Member::Identify:
        if (auto* e = member_event<libp2p::identify::Event>(b->event)) on_identify(*e);
        break;
      case Member::Ping:
        break;
      case Member::Rendezvous:
        if (auto* e = member_event<libp2p::rendezvous::Event>(b->event)) on_rendezvous(*e);
        break;
      case Member::RelayClient:
        if (auto* e = member_event<libp2p::relay::Event>(b->event)) on_relay(*e);
        break;
      case Member::Dcutr:
        if (auto* e = member_event<libp2p::dcutr::Event>(b->event)) on_dcutr(*e);
        break;
      case Member::Autonat:
        if (auto* e = member_event<libp2p::autonat::Event>(b->event)) on_autonat(*e);
        break;
      case Member::Chunk:
        if (auto* e = std::any_cast<ChunkEvent>(&b->event)) on_chunk(*e);
        break;
    }
    return;
  }
  if (auto* e = std::get_if<ConnectionEstablished>(&ev)) return on_connection_established(*e);
  if (auto* e = std::get_if<OutgoingConnectionError>(&ev)) return on_outgoing_error(*e);
  if (auto* e = std::get_if<NewListenAddr>(&ev)) return on_new_listen_addr(*e);
  // `num_established` is the number of connections to the peer that remain. A seed's registration
  // is forgotten, and its redial planned, only when that is 0; closing one of two connections
  // changes neither.
  if (auto* e = std::get_if<ConnectionClosed>(&ev)) {
    explicit_peers_.connection_closed(e->peer, e->num_established);
    if (e->num_established == 0) on_last_connection_closed(e->peer);
    return;
  }
  if (auto* e = std::get_if<ExpiredListenAddr>(&ev)) {
    // on_new_listen_addr made relayed listen addresses external. They are withdrawn here when they
    // expire, or the node would go on advertising a route that no longer leads to it.
    if (e->address.is_circuit()) swarm_.remove_external_address(e->address);
    return;
  }
  // A closed listener names its addresses itself, and the relayed ones are withdrawn in the same
  // way.
  if (auto* e = std::get_if<ListenerClosed>(&ev)) {
    for (const auto& a : e->addresses)
      if (a.is_circuit()) swarm_.remove_external_address(a);
    return;
  }
  // every other swarm event is ignored
}

void NodeLoop::on_connection_established(const libp2p::swarm::ConnectionEstablished& e) {
  const PeerId& p = e.peer;
  // Does nothing for a connection that EnsureConnected did not start.
  connecting_.erase(e.connection_id);
  log::info(log::kDht, "[dht] connected peer_id=" + peer_text(p));
  if (auto it = pending_connections_.find(p); it != pending_connections_.end()) {
    // The list is taken out and its entry removed before any reply is sent, so a later request for
    // this peer starts a list of its own.
    auto replies = std::move(it->second);
    pending_connections_.erase(it);
    log::debug(log::kDht, "[dht] resolving " + std::to_string(replies.size()) + " pending connection(s) for " +
                              peer_text(p));
    for (auto& r : replies) r.send(Result<void>{});
  }
  // A connected seed is put to use in a fixed order: listen through it as a relay, end its redial
  // wait, register at it, and send the discovery that was held back.
  if (is_seed(p)) {
    if (auto s = in_.seed_map.find(p); s != in_.seed_map.end()) {
      const Multiaddr listen = relay_listen_address(s->second);
      if (auto l = swarm_.listen_on(listen)) {
        log::info(log::kDht, "[dht] listening via relay on " + listen.to_string());
      } else {
        log::warn(log::kDht, "[dht] failed to listen via relay: " + l.error().full());
      }
    }
    seed_redial_.connected(p);
    register_at_seed(p, true);
    // True if at least one tick came while the seed was away. However many there were, the set
    // holds the seed once and one request goes out.
    if (discovery_held_.erase(p)) send_discovery(p);
  }
  explicit_peers_.connected(p);
}

void NodeLoop::on_last_connection_closed(const PeerId& p) {
  if (!is_seed(p)) return;
  // The seed may have restarted and lost what it held for us: register again once it is back.
  rendezvous_registered_.erase(p);
  // The answer to a request under way went with the connection. If the seed stayed in this set,
  // register_at_seed would skip it after the reconnect.
  rendezvous_inflight_.erase(p);
  if (auto r = seed_redial_.disconnected(p, Clock::now()))
    log::info(log::kDht, "[dht] connection to seed=" + peer_text(p) + " closed, dialling it again in " + millis(r->wait));
}

void NodeLoop::check_seed_dials_at_start() {
  // A dial that never began produces no error event, and such events are what normally start a
  // seed's retries. A seed that is neither connected nor being dialled therefore gets its first
  // wait here. The local node is passed over, since it may stand in its own seed list.
  for (const auto& seed : in_.seeds) {
    if (seed.peer == in_.local || swarm_.is_connected(seed.peer) || swarm_.is_dialing(seed.peer)) continue;
    if (auto r = seed_redial_.dial_failed(seed.peer, Clock::now()))
      log::debug(log::kDht, "[dht] seed=" + peer_text(seed.peer) + " could not be dialled at start, dialling it again in " +
                                millis(r->wait));
  }
}

bool NodeLoop::redial_due_seeds() {
  // Each seed taken here leaves redial_seed connected, being dialled, or reported as failed again.
  const auto due = seed_redial_.take_due(Clock::now());
  for (const auto& p : due) redial_seed(p);
  return !due.empty();
}

void NodeLoop::redial_seed(const PeerId& p) {
  // The seed may have connected in the meantime, for instance by dialling us, so its wait ends
  // without a dial.
  if (swarm_.is_connected(p)) return seed_redial_.connected(p);
  const std::string ps = peer_text(p);
  const unsigned retry = seed_redial_.retries(p);
  std::optional<std::string> refused;
  bool started = false;
  // A seed may be listed several times with different addresses. All of them are tried, and the
  // first refusal is kept for the log.
  for (const auto& seed : in_.seeds) {
    if (seed.peer != p) continue;
    // A second address of the same seed joins the first one's dial.
    if (auto d = swarm_.dial(libp2p::swarm::DialOpts::peer_address(seed.addr)); d) started = true;
    else if (!refused) refused = d.error().full();
  }
  // A dial that another member started counts as well: it ends in an event just as ours would.
  if (started || swarm_.is_dialing(p)) {
    log::debug(log::kDht, "[dht] dialling seed=" + ps + " again (retry " + std::to_string(retry) + ")");
    return;
  }
  if (swarm_.is_connected(p)) return seed_redial_.connected(p);
  // Nothing was started, so no OutgoingConnectionError will follow. The failure is reported here,
  // in the same form of line as on_outgoing_error writes.
  seed_dial_failed(p, "[dht] outgoing conn error peer=" + optional_peer_debug(p) +
                          " err=" + refused.value_or("no address"));
}

void NodeLoop::seed_dial_failed(const PeerId& p, const std::string& line) {
  // Without an answer the seed already waits for its next dial: another member's dial failed.
  auto r = seed_redial_.dial_failed(p, Clock::now());
  if (r && r->first_failure) log::warn(log::kDht, line);
  else seed_retry_log_.write(log::Level::warn, log::kDht, line);
  if (r)
    log::debug(log::kDht, "[dht] seed=" + peer_text(p) + " not reachable, dialling it again in " + millis(r->wait) +
                              " (retry " + std::to_string(r->retry) + ")");
}

void NodeLoop::register_at_seed(const PeerId& seed, bool log_skips) {
  const std::string s = peer_text(seed);
  // Three things hold a request back: a registration in force, a request still unanswered, and a
  // recent refusal as unavailable. A seed held back by none of them is asked.
  if (rendezvous_registered_.contains(seed)) {
    if (log_skips) log::debug(log::kDht, "[dht] rendezvous register skipped (already registered) seed=" + s);
    return;
  }
  if (rendezvous_inflight_.contains(seed)) {
    if (log_skips) log::debug(log::kDht, "[dht] rendezvous register skipped (inflight) seed=" + s);
    return;
  }
  if (auto r = registration_refused_until_.find(seed); r != registration_refused_until_.end()) {
    // With the wait of 10 minutes, a call 9 min 50 s after the refusal is skipped; one at 10 min
    // removes the entry and asks again.
    if (std::chrono::steady_clock::now() < r->second) {
      if (log_skips) log::debug(log::kDht, "[dht] rendezvous register skipped (refused as unavailable) seed=" + s);
      return;
    }
    registration_refused_until_.erase(r);
  }
  // The seed counts as in flight only if the request was really sent. After a refusal by the
  // member it is in neither set, so the next discovery tick tries again.
  if (auto r = b_.rendezvous->register_namespace(in_.ns, seed); r) {
    log::info(log::kDht, "[dht] rendezvous register request sent on seed=" + s);
    rendezvous_inflight_.insert(seed);
  } else {
    log::warn(log::kDht, "[dht] rendezvous register request failed on seed=" + s + " err=" + r.error().message());
  }
}

void NodeLoop::on_outgoing_error(const libp2p::swarm::OutgoingConnectionError& e) {
  const std::string err = e.error.full();
  const std::string line = "[dht] outgoing conn error peer=" + optional_peer_debug(e.peer) + " err=" + err;
  // A seed with no connection and no other dial under way waits for its next dial.
  if (e.peer && seed_redial_.is_seed(*e.peer) && !swarm_.is_connected(*e.peer) && !swarm_.is_dialing(*e.peer))
    seed_dial_failed(*e.peer, line);
  else
    log::warn(log::kDht, line);
  // Done before the test for a peer id, because a dial by address alone can fail without naming
  // one. The entry is removed either way, and a later EnsureConnected for that peer dials afresh
  // instead of joining a dial that has ended.
  connecting_.erase(e.connection_id);
  if (!e.peer) return;
  // The second argument tells whether the peer is still reachable over another connection despite
  // this failure.
  explicit_peers_.dial_failed(*e.peer, swarm_.is_connected(*e.peer));
  auto it = pending_connections_.find(*e.peer);
  if (it == pending_connections_.end()) return;
  auto replies = std::move(it->second);
  pending_connections_.erase(it);
  const std::string p = peer_text(*e.peer);
  log::debug(log::kDht, "[dht] failing " + std::to_string(replies.size()) + " pending connection(s) for " + p + ": " + err);
  // Everyone who waited for this peer gets the same error, including callers who joined a dial
  // that someone else had started.
  for (auto& r : replies) r.send(fail("connection to " + p + " failed: " + err));
}

void NodeLoop::on_new_listen_addr(const libp2p::swarm::NewListenAddr& e) {
  log::info(log::kDht, "[dht] listen_addr=" + e.address.to_string());
  // A relayed listen address is where peers reach us through that relay, so it is
  // external: rendezvous registrations carry it (other stacks' relay clients confirm it
  // themselves once the reservation is granted).
  if (e.address.is_circuit()) swarm_.add_external_address(e.address);
  // `deferred_advertise` is a host to advertise whose port was not known yet; the listen address
  // supplies it. Host H and a first listen address with TCP port 4001 give /ip4/H/tcp/4001. The
  // host is used up by the first listen address even if that has no TCP port or the result does
  // not parse.
  if (!in_.deferred_advertise) return;
  const std::string d = std::move(*in_.deferred_advertise);
  in_.deferred_advertise.reset();  // only the first listen address uses it
  auto port = first_tcp_port(e.address);
  if (!port) return;
  auto ext = Multiaddr::parse("/ip4/" + d + "/tcp/" + std::to_string(*port));
  if (!ext) {
    log::warn(log::kDht, "[dht] deferred external address not added: " + ext.error().message());
    return;
  }
  swarm_.add_external_address(*ext);
  log::info(log::kDht, "[dht] added deferred external address: " + ext->to_string());
}

void NodeLoop::send_discovery(const PeerId& seed) {
  b_.rendezvous->discover(in_.ns, std::nullopt, std::nullopt, seed);
  log::info(log::kDht, "[dht] rendezvous discover sent to seed=" + peer_text(seed));
}

void NodeLoop::on_discovery_tick() {
  // A seed that is not connected is asked once it is (its dials follow the back-off), and
  // ticks while it is away ask nothing more of it.
  for (const auto& seed : in_.seeds) {
    // Discovery is sent over an existing connection only. For a seed that is away, the request is
    // noted once in `discovery_held_` and sent by on_connection_established.
    if (swarm_.is_connected(seed.peer)) {
      send_discovery(seed.peer);
    } else if (discovery_held_.insert(seed.peer).second) {
      log::debug(log::kDht, "[dht] rendezvous discover waits for a connection to seed=" + peer_text(seed.peer));
    }
  }
  // A connected seed where we are neither registered nor in flight (a first try refused,
  // say for want of an external address before a relayed one existed) is tried again, so
  // that the node does not silently drop out of discovery.
  std::set<PeerId> tried;
  for (const auto& seed : in_.seeds) {
    // A seed listed under two addresses is tried once per tick.
    if (!tried.insert(seed.peer).second) continue;
    if (!swarm_.is_connected(seed.peer)) continue;
    if (rendezvous_registered_.contains(seed.peer) || rendezvous_inflight_.contains(seed.peer)) continue;
    register_at_seed(seed.peer, false);
  }
}

// ---------------------------------------------------------------- Kademlia

void NodeLoop::on_kademlia(const kad::Event& ev) {
  // Only the progress of our own queries matters here; other Kademlia events are ignored.
  auto* e = std::get_if<kad::OutboundQueryProgressed>(&ev);
  if (!e) return;
  namespace qr = kad::query_result;
  std::visit(libp2p::Overloaded{
                 [&](const qr::PutRecord& r) {
                   // extract() removes the sender together with the entry, so the first result of
                   // a query answers the caller. Further progress events for the same id find
                   // nothing and return, here and in the two lookups below.
                   auto node = pending_puts_.extract(e->id);
                   if (node.empty()) return;
                   if (r.result) node.mapped().send(Result<void>{});
                   else node.mapped().send(fail(r.result.error().debug()));
                 },
                 [&](const qr::GetRecord& r) {
                   auto node = pending_gets_.extract(e->id);
                   if (node.empty()) return;
                   using Reply = Result<std::optional<libp2p::Bytes>>;
                   if (r.result) {
                     // There are three kinds of answer: a found record gives its value, a lookup
                     // that ends without one gives an empty optional, and any other error is
                     // passed on as a failure. The caller can thus tell a missing record from a
                     // lookup that went wrong.
                     if (auto* found = std::get_if<kad::FoundRecord>(&*r.result))
                       node.mapped().send(Reply(std::optional<libp2p::Bytes>(found->record.record.value)));
                     else
                       node.mapped().send(Reply(std::optional<libp2p::Bytes>()));
                   } else if (r.result.error().kind == kad::GetRecordError::Kind::not_found) {
                     node.mapped().send(Reply(std::optional<libp2p::Bytes>()));
                   } else {
                     node.mapped().send(fail(r.result.error().debug()));
                   }
                 },
                 [&](const qr::GetProviders& r) {
                   auto node = pending_providers_.extract(e->id);
                   if (node.empty()) return;
                   using Reply = Result<std::vector<PeerId>>;
                   if (r.result) {
                     // A result that carries no providers becomes an empty list, not an error.
                     if (auto* found = std::get_if<kad::FoundProviders>(&*r.result)) {
                       log::debug(log::kDht, "[dht] found " + std::to_string(found->providers.size()) +
                                                 " providers for query " + e->id.debug());
                       node.mapped().send(Reply(found->providers));
                     } else {
                       node.mapped().send(Reply(std::vector<PeerId>{}));
                     }
                   } else {
                     const std::string err = r.result.error().debug();
                     log::warn(log::kDht, "[dht] get_providers failed: " + err);
                     node.mapped().send(fail("get_providers failed: " + err));
                   }
                 },
                 [&](const qr::StartProviding& r) {
                   if (r.result) log::debug(log::kDht, "[dht] start_providing succeeded for " + kad::debug_key(r.result->key));
                   else log::warn(log::kDht, "[dht] start_providing failed: " + r.result.error().debug());
                 },
                 [&](const auto&) {},
             },
             e->result);
}

// ---------------------------------------------------------------- gossipsub

void NodeLoop::on_gossipsub(libp2p::gossipsub::GossipsubEvent& ev) {
  // Only messages are passed on; other gossip events end here.
  auto* e = std::get_if<libp2p::gossipsub::MessageEvent>(&ev);
  if (!e) return;
  // The loop holds the queue weakly, so it lives just as long as its reader keeps it.
  auto queue = in_.pubsub.lock();
  if (!queue || !queue->is_open()) return;  // nobody reads gossip any more
  PubsubMsg msg;
  if (e->message.source) msg.source = e->message.source->to_string();
  // Copied, not moved, because the log line for a full queue below still needs the topic.
  msg.topic = e->message.topic;
  msg.data = std::move(e->message.data);
  // The duty to judge the message goes to the reader with it. If the queue has no room, `msg` is
  // destroyed unreported, which counts as Ignore, and the node does not forward the message.
  msg.validation = std::move(e->validation);
  // Never wait for room: the gossip receive loop may itself be waiting for our reply.
  if (!queue->try_send(boost::system::error_code{}, std::move(msg))) {
    // A queue that was closed since the test above is not an overflow, so nothing is logged for
    // it.
    if (queue->is_open())
      queue_full_log_.write(log::Level::warn, log::kDht,
                            "[dht] message queue full, dropping gossip message on topic " + log::escape(e->message.topic));
  }
}

// ---------------------------------------------------------------- identify

void NodeLoop::on_identify(const libp2p::identify::Event& ev) {
  namespace id = libp2p::identify;
  std::visit(libp2p::Overloaded{
                 [&](const id::Received& e) {
                   const PeerId& p = e.peer;
                   const std::string ps = peer_text(p);
                   log::info(log::kDht, "[dht] identify received from " + ps + ": " +
                                            std::to_string(e.info.listen_addrs.size()) + " addresses, " +
                                            std::to_string(e.info.protocols.size()) + " protocols");
                   // Recorded before the waiters are answered, so that a caller who goes on to
                   // EnsureConnected finds the peer's addresses in the book.
                   identified_.identified(p, e.info.listen_addrs);
                   if (auto it = identify_waiters_.find(p); it != identify_waiters_.end()) {
                     auto waiters = std::move(it->second);
                     identify_waiters_.erase(it);
                     log::debug(log::kDht, "[dht] resolving " + std::to_string(waiters.size()) +
                                               " identify waiter(s) for " + ps);
                     for (auto& w : waiters) w.send(Result<void>{});
                   }
                   // A routing entry keeps only a few addresses: the peer's first ones are
                   // added, however many it lists.
                   const auto& listed = e.info.listen_addrs;
                   // With a limit of 10, a peer that lists 200 addresses gets its first 10 added,
                   // and one that lists 3 gets all 3. The minimum also keeps first() within the
                   // list, as it requires.
                   const auto kept = std::min(listed.size(), b_.kademlia->config().max_addresses_per_peer);
                   for (const auto& addr : std::span(listed).first(kept)) {
                     b_.kademlia->add_address(p, addr);
                     debug_line([&] { return "[dht] added address " + addr.to_string() + " for peer " + ps; });
                   }
                   // Only peers that serve Kademlia stay in the routing table.
                   b_.kademlia->on_peer_protocols(p, e.info.protocols);
                 },
                 [&](const id::Sent& e) { debug_line([&] { return "[dht] identify sent to " + peer_text(e.peer); }); },
                 [&](const id::Pushed& e) {
                   debug_line([&] {
                     return "[dht] identify pushed to " + peer_text(e.peer) + ": " +
                            std::to_string(e.info.listen_addrs.size()) + " addresses";
                   });
                 },
                 [&](const id::Failed& e) {
                   log::warn(log::kDht, "[dht] identify error with " + peer_text(e.peer) + ": " + log::escape(e.error));
                 },
             },
             ev);
}

// ---------------------------------------------------------------- rendezvous

void NodeLoop::on_rendezvous(const libp2p::rendezvous::Event& ev) {
  namespace rv = libp2p::rendezvous;
  std::visit(libp2p::Overloaded{
                 [&](const rv::Registered& e) {
                   log::info(log::kDht, "[dht] rendezvous REGISTERED on " + peer_text(e.rendezvous_node) +
                                            " ns=" + e.ns.str() + " ttl=" + std::to_string(e.ttl));
                   // From now on the ticks leave this seed alone, until its last connection closes
                   // or a RegisterFailed event arrives.
                   rendezvous_registered_.insert(e.rendezvous_node);
                   rendezvous_inflight_.erase(e.rendezvous_node);
                 },
                 [&](const rv::RegisterFailed& e) {
                   // Throttled because a seed that keeps refusing for some other reason is asked
                   // again at every discovery round.
                   register_failed_log_.write(log::Level::warn, log::kDht,
                                              "[dht] rendezvous REGISTER FAILED on " + peer_text(e.rendezvous_node) +
                                                  " ns=" + e.ns.str() +
                                                  " err=" + std::string(rv::error_code_name(e.error)));
                   // Refused while connected: the seed runs no rendezvous point, and asking at
                   // every round would only repeat the refusal.
                   if (e.error == rv::ErrorCode::Unavailable && swarm_.is_connected(e.rendezvous_node))
                     registration_refused_until_[e.rendezvous_node] =
                         std::chrono::steady_clock::now() + kRefusedRegistrationWait;
                   // With the seed out of both sets the next tick may ask again; only the wait set
                   // above for an unavailable seed holds it back.
                   rendezvous_registered_.erase(e.rendezvous_node);
                   rendezvous_inflight_.erase(e.rendezvous_node);
                 },
                 [&](const rv::Discovered& e) {
                   log::info(log::kDht, "[dht] rendezvous discovered " + std::to_string(e.answered()) +
                                            " regs from " + peer_text(e.rendezvous_node));
                   for (const auto& d : e.dropped)
                     log::debug(log::kDht, "[dht] rendezvous registration dropped from " +
                                               peer_text(e.rendezvous_node) + ": " + log::escape(d.reason));
                   for (const auto& reg : e.registrations) {
                     // Our own registration comes back in the answer, and the node must not dial
                     // itself.
                     if (reg.peer == in_.local) continue;
                     // insert() reports whether the peer is new, so known peers from earlier
                     // rounds or other seeds are skipped.
                     if (!discovered_.insert(reg.peer).second) continue;
                     dial_discovered(e.rendezvous_node, reg);
                   }
                 },
                 [&](const auto&) {},
             },
             ev);
}

void NodeLoop::dial_discovered(const PeerId& node, const libp2p::rendezvous::Registration& reg) {
  const PeerId& x = reg.peer;
  const std::string xs = peer_text(x);
  // A peer that reached us first, or that another dial is reaching, needs no dial of ours:
  // the swarm would refuse it or fold it into the one under way.
  const bool connected = swarm_.is_connected(x);
  if (connected || swarm_.is_dialing(x)) {
    // Noted even without a dial of ours, so that `explicit_peers_` hears of every peer handed to
    // this method.
    explicit_peers_.discovered(x);
    log::debug(log::kDht, "[dht] discovered peer_id=" + xs + (connected ? " is already connected" : " is already being dialled"));
    return;
  }
  log::info(log::kDht, "[dht] dialing discovered peer_id=" + xs);
  explicit_peers_.discovered(x);
  // The node that answered the discovery is also the relay to go through, provided its address is
  // in the seed map.
  auto seed = in_.seed_map.find(node);
  // In Normal mode every registered address is dialled and, in addition, the route through the
  // relay. In the other modes the relayed route is the only one.
  if (in_.mode == PrivacyMode::Normal) {
    bool direct_accepted = false;
    for (const auto& a : reg.addresses) {
      // The peer id is appended when the address has none, so that the dial names the peer it
      // expects at the other end.
      const Multiaddr direct = has_p2p(a) ? a : a.with_p2p(x);
      if (auto d = swarm_.dial(libp2p::swarm::DialOpts::peer_address(direct)); d) {
        direct_accepted = true;
        log::info(log::kDht, "[dht] direct dial queued addr=" + direct.to_string() + " peer=" + xs);
      } else {
        log::warn(log::kDht, "[dht] direct dial failed addr=" + direct.to_string() + " peer=" + xs +
                                 " err=" + d.error().full());
      }
    }
    if (seed == in_.seed_map.end()) return;
    const Multiaddr route = relay_route(seed->second, x);
    // Tried even when direct dials were accepted, since those may still fail. A refusal is worth a
    // warning only if no direct dial is under way, because then nothing at all was started for
    // this peer.
    if (auto d = swarm_.dial(libp2p::swarm::DialOpts::peer_address(route)); d) {
      log::info(log::kDht, "[dht] relay dial queued (fallback) addr=" + route.to_string() + " peer=" + xs);
    } else if (!direct_accepted) {
      log::warn(log::kDht, "[dht] relay dial failed addr=" + route.to_string() + " peer=" + xs + " err=" +
                               d.error().full());
    }
    return;
  }
  // Reached only through the relay: no member's dial of it, nor one that joins ours, may
  // try its direct addresses.
  swarm_.dial_only_through_relays(x);
  // Without a known relay the peer is not dialled at all: falling back to its direct addresses
  // would break the mode's rule.
  if (seed == in_.seed_map.end()) {
    log::warn(log::kDht, "[dht] privacy mode: no relay available for peer " + xs);
    return;
  }
  const Multiaddr route = relay_route(seed->second, x);
  if (auto d = swarm_.dial(libp2p::swarm::DialOpts::peer_address(route)); d) {
    log::info(log::kDht, "[dht] RELAY dial queued addr=" + route.to_string() + " peer=" + xs);
  } else {
    log::warn(log::kDht, "[dht] RELAY dial failed addr=" + route.to_string() + " peer=" + xs + " err=" + d.error().full());
  }
}

// ---------------------------------------------------------------- relay, DCUtR, AutoNAT

void NodeLoop::on_relay(const libp2p::relay::Event& ev) {
  namespace rl = libp2p::relay;
  // These events are only logged. The listen address that a reservation brings arrives separately
  // and is handled by on_new_listen_addr.
  std::visit(libp2p::Overloaded{
                 [&](const rl::ReservationAccepted& e) {
                   log::info(log::kDht, "[dht] relay reservation accepted by " + peer_text(e.relay) +
                                            " (renewal=" + (e.renewal ? "true" : "false") + ")");
                 },
                 [&](const rl::OutboundCircuitEstablished& e) {
                   log::info(log::kDht, "[dht] outbound relay circuit established via " + peer_text(e.relay));
                 },
                 [&](const rl::InboundCircuitEstablished& e) {
                   log::info(log::kDht, "[dht] inbound relay circuit from " + peer_text(e.src));
                 },
                 [&](const auto&) {},
             },
             ev);
}

void NodeLoop::on_dcutr(const libp2p::dcutr::Event& e) {
  // Only logged, whichever way the hole punch ended. A direct connection that it opens is handled
  // through its own ConnectionEstablished event.
  if (e.result) {
    log::info(log::kDht, "[dht] DCUtR SUCCESS: direct connection established with " + peer_text(e.remote_peer));
  } else {
    log::warn(log::kDht, "[dht] DCUtR FAILED: hole punch to " + peer_text(e.remote_peer) +
                             " failed: " + e.result.error().full());
  }
}

void NodeLoop::on_autonat(const libp2p::autonat::Event& ev) {
  namespace an = libp2p::autonat;
  // There is no catch-all here, unlike for relay events, so a new kind of AutoNAT event has to be
  // given a case before this compiles.
  std::visit(libp2p::Overloaded{
                 [&](const an::InboundProbeEvent& e) { log::debug(log::kDht, "[dht] AutoNAT inbound probe: " + an::debug(e)); },
                 [&](const an::OutboundProbeEvent& e) {
                   log::debug(log::kDht, "[dht] AutoNAT outbound probe: " + an::debug(e));
                 },
                 [&](const an::StatusChanged& e) {
                   log::info(log::kDht, "[dht] AutoNAT status changed: " + e.old_status.debug() + " -> " +
                                            e.new_status.debug());
                 },
             },
             ev);
}

// ---------------------------------------------------------------- chunk protocol

void NodeLoop::on_chunk(ChunkEvent& ev) {
  std::visit(libp2p::Overloaded{
                 [&](ChunkInboundRequest& e) { answer_chunk_request(*b_.chunk, e, in_.chunks_dir); },
                 [&](ChunkResponseReceived& e) {
                   log::debug(log::kDht, "[dht] chunk response from " + peer_text(e.peer) + " (req_id=" +
                                             e.request_id.debug() + ", found=" + (e.response.found ? "true" : "false") +
                                             ")");
                   // Taking the entry out makes sure that a caller is answered once; a response
                   // whose id is not in the map is dropped.
                   auto node = pending_chunks_.extract(e.request_id);
                   if (node.empty()) return;
                   if (e.response.found) {
                     // The bytes are passed on as they came. Checking them against the chunk id is
                     // left to the caller.
                     node.mapped().send(Result<libp2p::Bytes>(std::move(e.response.data)));
                   } else {
                     // The peer's own error text is used when it sent one. It is passed on without
                     // a prefix, unlike a failure of the request itself below.
                     node.mapped().send(fail(e.response.error ? *e.response.error : std::string("not found")));
                   }
                 },
                 [&](rr::OutboundFailureEvent& e) {
                   const std::string f = e.error.debug();
                   log::warn(log::kDht, "[dht] chunk request to " + peer_text(e.peer) + " failed: " + f);
                   // A request ends in either a response or this failure. Whichever comes takes
                   // the sender, so no entry stays behind for an ended request.
                   auto node = pending_chunks_.extract(e.request_id);
                   if (node.empty()) return;
                   node.mapped().send(fail("request failed: " + f));
                 },
                 [&](rr::InboundFailureEvent& e) { log_inbound_chunk_failure(e.peer, e.error); },
                 [&](rr::ResponseSentEvent& e) { log_chunk_response_sent(e.peer); },
             },
             ev);
}

}  // namespace vorsel
