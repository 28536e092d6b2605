#pragma once
// The requests our queries have put out and not yet heard back from: each on the
// connection it went out on, or waiting for the dial to its peer (one dial per peer, however
// many requests wait for it).
//
// Threads: the member's, on the swarm strand.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/protocols/kad/kad_handler.hpp"
#include "libp2p/protocols/kad/query_engine.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::kad {

struct OutboundRequest {
  QueryId query;
  PeerId peer;
  std::optional<swarm::ConnectionId> connection;  // none while a dial is under way
  QueryPhase phase;
  HandlerRequest message;  // message.id is the request's id
  Clock::time_point sent_at;
};

class OutboundRequests {
 public:
  uint64_t next_id() { return next_id_++; }
  void add(OutboundRequest r) {
    const uint64_t id = r.message.id;
    requests_.emplace(id, std::move(r));
  }
  // Whether a request already waits for a dial to `peer`.
  bool dialing(const PeerId& peer) const {
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const auto& kv) { return kv.second.peer == peer && !kv.second.connection; });
  }
  // The request, out of the table; none when it is not (or no longer) there.
  std::optional<OutboundRequest> take(uint64_t id) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return std::nullopt;
    OutboundRequest r = std::move(it->second);
    requests_.erase(it);
    return r;
  }
  // The requests that waited for a connection to `peer` go on `connection`: `send(request)`
  // for each.
  template <class F>
  void attach(const PeerId& peer, swarm::ConnectionId connection, F&& send) {
    for (auto& [id, r] : requests_) {
      if (r.peer == peer && !r.connection) {
        r.connection = connection;
        send(r.message);
      }
    }
  }
  // The ids of the requests `which` picks.
  template <class Pred>
  std::vector<uint64_t> select(Pred&& which) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, r] : requests_)
      if (which(r)) ids.push_back(id);
    return ids;
  }

 private:
  std::unordered_map<uint64_t, OutboundRequest> requests_;
  uint64_t next_id_ = 1;
};

}  // namespace libp2p::kad
