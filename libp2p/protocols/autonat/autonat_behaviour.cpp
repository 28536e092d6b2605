/*
 * Runs the client and server sides of AutoNAT in one swarm behaviour. As client, a timer starts a
 * probe, a directly connected server is picked, its connection handler gets the request, and
 * finish_probe feeds the outcome to the tracker and sets the timer again. As server, serve checks
 * a request, records a DialBack and asks the swarm to dial; the later connection or error event
 * reaches finish_dial_back, which answers the client. There is no locking, so swarm callbacks and
 * the timer must not run at the same time.
 */
#include "libp2p/protocols/autonat/autonat_behaviour.hpp"

#include <algorithm>

#include "libp2p/protocols/autonat/address_filter.hpp"

namespace libp2p::autonat {

namespace {

// Observed-address candidates kept for our own requests; the newest matter.
constexpr size_t kMaxCandidates = 8;

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::ranges::find(v, x) != v.end();
}

}  // namespace

// timer_ is built from the member executor_ because the parameter has already been moved from, so
// executor_ must stay declared before timer_. When disabled, no timer is set and the event entry
// points return early.
Behaviour::Behaviour(boost::asio::any_io_executor executor, PeerId local, Config config)
    : executor_(std::move(executor)),
      local_(std::move(local)),
      config_(config),
      tracker_(config.confidence_max),
      picker_(config.server_reask_period),
      throttle_(config.throttle_period, config.max_requests_per_period, config.max_requests_per_peer_per_period),
      timer_(executor_) {
  if (config_.enabled) schedule_probe(config_.boot_delay);
}

// Cancelling cannot stop a timer callback that is already queued with success; the cleared flag
// makes that callback return before it touches this object.
Behaviour::~Behaviour() {
  *alive_ = false;
  timer_.cancel();
}

// ---------------------------------------------------------------- connections

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr> addresses) {
  if (!config_.enabled || !peer) return std::vector<Multiaddr>{};
  // Our own dial-back shows up here first: this is where it gets its connection id.
  for (auto& d : dial_backs_)
    if (!d.dial && d.client == *peer && std::ranges::equal(d.addresses, addresses)) {
      // From here on, swarm events are matched to this dial-back by id. Entries that already have
      // an id are passed over, so a later dial with the same peer and addresses cannot replace it.
      d.dial = id;
      break;
    }
  return std::vector<Multiaddr>{};
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  if (!config_.enabled) return swarm::ConnectionHandlerPtr{};
  return std::make_unique<Handler>(c.context, config_);
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (!config_.enabled) return;
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, swarm::ConnectionEstablished>) {
          // Limited connections stay out of direct_, so a probe is never sent over one.
          // peer_order_ changes only when add or remove returns true, which keeps the two in step.
          if (!e.limited && direct_.add(e.peer, e.connection_id)) peer_order_.push_back(e.peer);
          for (size_t i = 0; i < dial_backs_.size(); ++i)
            if (dial_backs_[i].dial == e.connection_id) {
              // finish_dial_back erases entry i, so the loop has to stop after it. The remote
              // address of the new connection is what the client is told was reached.
              finish_dial_back(i, e.endpoint.remote_addr.without_trailing_p2p());
              break;
            }
        } else if constexpr (std::is_same_v<T, swarm::ConnectionClosed>) {
          if (direct_.remove(e.peer, e.connection_id)) std::erase(peer_order_, e.peer);
          // Were probe_ left set, start_probe would return at once and no further probe could run.
          // An outcome that still arrives for this probe fails the id check in
          // on_connection_handler_event.
          if (probe_ && probe_->connection == e.connection_id)
            finish_probe(fail(Errc::closed, "connection to the autonat server closed"));
          // A client that went away is not waiting for our answer any more.
          std::erase_if(dial_backs_, [&](const DialBack& d) { return d.connection == e.connection_id; });
        } else if constexpr (std::is_same_v<T, swarm::OutgoingConnectionError>) {
          for (size_t i = 0; i < dial_backs_.size(); ++i) {
            auto& d = dial_backs_[i];
            // A dial that could not even start never reached us with its id.
            bool ours = d.dial ? *d.dial == e.connection_id
                               : (e.peer == d.client && e.attempts.empty());
            if (ours) {
              // This erases the entry that d refers to, so d must not be used afterwards.
              finish_dial_back(i, fail(Error(e.error)));
              break;
            }
          }
        } else if constexpr (std::is_same_v<T, swarm::NewListenAddr>) {
          if (!contains(listen_addrs_, e.address)) listen_addrs_.push_back(e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExpiredListenAddr>) {
          std::erase(listen_addrs_, e.address);
        } else if constexpr (std::is_same_v<T, swarm::ListenerClosed>) {
          for (const auto& a : e.addresses) std::erase(listen_addrs_, a);
        } else if constexpr (std::is_same_v<T, swarm::NewExternalAddrCandidate>) {
          // Erasing first moves a repeated candidate to the front instead of listing it twice. The
          // list runs newest first, so a ninth address pushes out the one reported longest ago.
          std::erase(candidate_addrs_, e.address);
          candidate_addrs_.insert(candidate_addrs_.begin(), e.address);
          if (candidate_addrs_.size() > kMaxCandidates) candidate_addrs_.pop_back();
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrConfirmed>) {
          if (!contains(external_addrs_, e.address)) external_addrs_.push_back(e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrExpired>) {
          std::erase(external_addrs_, e.address);
        }
      },
      event);
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) {
  if (!config_.enabled) return;
  if (auto* o = std::any_cast<ProbeOutcome>(&event)) {
    // The id check drops an outcome that belongs to a probe already finished, for example by its
    // connection closing.
    if (probe_ && probe_->id == o->probe_id) finish_probe(std::move(o->response));
  } else if (auto* r = std::any_cast<DialRequestReceived>(&event)) {
    serve(peer, connection, std::move(*r));
  }
}

// ---------------------------------------------------------------- client

void Behaviour::schedule_probe(std::chrono::milliseconds after) {
  // Setting a new expiry cancels a wait still pending, whose callback then sees an error and
  // returns, so one probe at most is scheduled.
  timer_.expires_after(after);
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a) return;
    start_probe();
  });
}

// The order of the add calls is the priority when the cap cuts the list: confirmed, then
// candidates, then listen addresses. With a cap of 2, one external address and two candidates give
// the external one and the newest candidate, and no listen address.
std::vector<Multiaddr> Behaviour::own_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const std::vector<Multiaddr>& from) {
    for (const auto& a : from) {
      auto bare = a.without_trailing_p2p();
      if (bare.is_circuit()) continue;
      if (config_.only_global_ips && !is_global(bare)) continue;
      if (out.size() < config_.max_addresses_per_client && !contains(out, bare)) out.push_back(std::move(bare));
    }
  };
  add(external_addrs_);
  add(candidate_addrs_);
  add(listen_addrs_);
  return out;
}

void Behaviour::start_probe() {
  if (probe_) return;  // its outcome schedules the next
  auto id = next_probe_id();
  auto addrs = own_addresses();
  // No probe is under way on this path or the no_server one, so finish_probe will not run and each
  // must set the timer itself.
  if (addrs.empty()) {
    emit_event(Event(OutboundProbeEvent(outbound::Error{id, std::nullopt, {ProbeError::Kind::no_addresses, {}, {}}})));
    schedule_probe(config_.retry_interval);
    return;
  }
  std::optional<PeerId> server;
  // With use_connected off, server stays empty and the attempt ends as no_server.
  if (config_.use_connected) server = picker_.pick(peer_order_, std::chrono::steady_clock::now());
  if (!server) {
    emit_event(Event(OutboundProbeEvent(outbound::Error{id, std::nullopt, {ProbeError::Kind::no_server, {}, {}}})));
    schedule_probe(config_.retry_interval);
    return;
  }
  // The dereference relies on peer_order_ naming only peers that direct_ still has a connection
  // for.
  auto conn = *direct_.connection_to(*server);
  probe_ = Probe{id, *server, conn};
  emit_event(Event(OutboundProbeEvent(outbound::Request{id, *server})));
  notify_handler(*server, conn, StartProbe{id, DialRequest{local_, std::move(addrs)}});
}

// Requires probe_ to be set. It is cleared before anything else so that the next timer run can
// start a new probe.
void Behaviour::finish_probe(Result<DialResponse> response) {
  Probe p = std::move(*probe_);
  probe_.reset();
  std::optional<NatStatus> verdict;
  if (!response) {
    emit_event(Event(OutboundProbeEvent(
        outbound::Error{p.id, p.server, {ProbeError::Kind::request, std::nullopt, std::move(response).error()}})));
  } else if (response->status == ResponseStatus::ok) {
    Multiaddr reached = response->address->without_trailing_p2p();
    emit_event(Event(OutboundProbeEvent(outbound::Response{p.id, p.server, reached})));
    verdict = NatStatus::public_at(std::move(reached));
  } else {
    emit_event(Event(
        OutboundProbeEvent(outbound::Error{p.id, p.server, {ProbeError::Kind::response, response->status, std::nullopt}})));
    // Only a failed dial-back says anything about us; a refusal is the server's business.
    if (response->status == ResponseStatus::dial_error) verdict = NatStatus::private_status();
  }
  // A failed request or a refusal leaves verdict empty, so the tracker and its confidence stay as
  // they were.
  if (verdict)
    if (auto change = tracker_.on_verdict(*verdict)) emit_event(Event(std::move(*change)));
  // Read after on_verdict, so the verdict just counted already affects the choice of interval.
  schedule_probe(tracker_.at_full_confidence() ? config_.refresh_interval : config_.retry_interval);
}

// ---------------------------------------------------------------- server

void Behaviour::serve(const PeerId& peer, swarm::ConnectionId connection, DialRequestReceived request) {
  auto id = next_probe_id();
  // `why` is copied into the event's error first and moved into the answer last; swapping the two
  // would leave the event with a moved-from text.
  auto refuse = [&](ResponseStatus status, std::string why) {
    emit_event(Event(InboundProbeEvent(
        inbound::Error{id, peer, {ProbeError::Kind::dial_refused, status, Error(Errc::failed, why)}})));
    answer(peer, connection, request.token, DialResponse{status, std::move(why), std::nullopt});
  };
  // The IP of a relayed connection is the relay's; nothing could be checked against it.
  if (request.limited) return refuse(ResponseStatus::dial_refused, "request over a relayed connection");
  if (request.request.peer != peer) return refuse(ResponseStatus::bad_request, "peer id does not match the connection");
  // One dial-back per client also keeps the match by peer unambiguous when a dial fails before it
  // has an id.
  if (std::ranges::any_of(dial_backs_, [&](const DialBack& d) { return d.client == peer; }))
    return refuse(ResponseStatus::dial_refused, "a dial-back to this peer is in progress");
  auto addrs = dialable_addresses(peer, request.request.addresses, request.observed, config_.only_global_ips,
                                  config_.max_addresses_per_client);
  if (addrs.empty()) return refuse(ResponseStatus::dial_refused, "no dialable addresses");
  // The throttle comes last, so requests refused by the checks above never reach it.
  if (!throttle_.try_admit(peer, std::chrono::steady_clock::now()))
    return refuse(ResponseStatus::dial_refused, "too many dial-back requests");

  emit_event(Event(InboundProbeEvent(inbound::Request{id, peer, addrs})));
  // Recorded before dial, so the swarm's callbacks can find it. The addresses are copied here
  // because opts takes the originals below.
  dial_backs_.push_back(DialBack{id, peer, connection, request.token, addrs, std::nullopt});
  swarm::DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addrs);
  // The dialled list has to equal the recorded one, or handle_pending_outbound_connection would
  // not recognise the dial; it also keeps to addresses that passed dialable_addresses.
  opts.extend_addresses_through_behaviour = false;
  opts.condition = swarm::PeerCondition::always;  // a new connection, beside the client's own
  dial(std::move(opts));
}

void Behaviour::answer(const PeerId& client, swarm::ConnectionId connection, uint64_t token, DialResponse response) {
  notify_handler(client, connection, AnswerDial{token, std::move(response)});
}

// `index` must be valid, and erasing shifts later entries down. The entry is gone before the
// answer is sent, so the client's next request is not refused as in progress.
void Behaviour::finish_dial_back(size_t index, Result<Multiaddr> reached) {
  DialBack d = std::move(dial_backs_[index]);
  dial_backs_.erase(dial_backs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (reached) {
    emit_event(Event(InboundProbeEvent(inbound::Response{d.id, d.client, *reached})));
    answer(d.client, d.connection, d.token, DialResponse{ResponseStatus::ok, std::string("OK"), *reached});
  } else {
    emit_event(Event(InboundProbeEvent(
        inbound::Error{d.id, d.client, {ProbeError::Kind::dial_failed, std::nullopt, std::move(reached).error()}})));
    // The detailed error goes only to the local event; the client gets a fixed text.
    answer(d.client, d.connection, d.token,
           DialResponse{ResponseStatus::dial_error, std::string("dial failed"), std::nullopt});
  }
}

}  // namespace libp2p::autonat
