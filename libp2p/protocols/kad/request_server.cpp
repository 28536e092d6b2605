/*
 * Turns one decoded request into at most one response, working on the routing table, the record
 * store and the address book that it holds by reference. serve() takes the time and the sender's
 * source once, then branches on the message type. Lookups attach closer peers and pass through
 * fitted() to stay within the message size; writes go to the store, whose limits decide what is
 * kept.
 */
#include "libp2p/protocols/kad/request_server.hpp"

#include <cstdio>
#include <ctime>

namespace libp2p::kad {

namespace {

// The receive time other stacks put into records they hand out, in their format
// ("2024-05-01T12:00:00.000Z").
std::string time_received_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part strftime cannot print: a count ending in 800250 leaves 250, written
  // as ".250Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

}  // namespace

RequestServer::RequestServer(const PeerId& local, const KademliaConfig& config, const RoutingTable& table,
                             MemoryStore& store, AddressBook& addresses, const OwnAddresses& own)
    : local_(local), config_(config), table_(table), store_(store), addresses_(addresses), own_(own) {}

std::vector<KadPeer> RequestServer::closer_peers(BytesView key, const PeerId& exclude) const {
  std::vector<KadPeer> out;
  // One entry more than needed is fetched because the asker may be among them. With a factor of
  // 20, 21 are fetched: if the asker is there, 20 others remain, and if not, the size check drops
  // the farthest.
  for (auto& e : table_.closest(KadKey::from_bytes(key), config_.replication_factor + 1)) {
    if (e.peer == exclude || out.size() >= config_.replication_factor) continue;
    out.push_back(KadPeer{e.peer, e.addresses,
                          e.status == EntryStatus::connected ? ConnectionType::connected : ConnectionType::not_connected});
  }
  return out;
}

std::optional<KadMessage> RequestServer::fitted(KadMessage response) const {
  // Peers with many or long addresses must not push an answer past the write limit (it
  // would then not go out at all): the largest addresses stay behind.
  fit_message(response, config_.max_message_size);
  return response;
}

Result<std::optional<KadMessage>> RequestServer::serve(const PeerId& from, const Multiaddr& remote, const KadMessage& req) {
  const auto t = Clock::now();
  const auto source = StoreSource::of(from, remote);
  KadMessage resp;
  // Type and key are echoed in the response; ping clears the key again.
  resp.type = req.type;
  resp.key = req.key;
  switch (req.type) {
    case MessageType::ping:
      resp.key.clear();
      return std::optional(std::move(resp));
    case MessageType::find_node:
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
    case MessageType::get_value:
      // An expired record counts as absent here. Closer peers are added whether or not a record
      // was found, so the asker can go on searching.
      if (auto r = store_.get(req.key, t)) resp.record = KadRecord{r->key, r->value, time_received_now()};
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
    case MessageType::put_value: {
      if (!req.record || req.record->key != req.key)
        return fail(Errc::protocol_violation, "PUT_VALUE without a matching record");
      // The publisher stays empty, so the store treats the record as a remote one and applies the
      // remote limits. Its lifetime runs from our receipt of it.
      Record rec{req.record->key, req.record->value, std::nullopt, t + config_.record_ttl};
      // A refusal by the store becomes an error, so the sender gets the echoed record only when
      // put() accepted it.
      if (auto ok = store_.put(std::move(rec), source); !ok) return fail(to_error(ok.error()));
      resp.record = req.record;
      return std::optional(std::move(resp));
    }
    case MessageType::add_provider:
      // Only the sender may announce itself.
      for (const auto& p : req.provider_peers) {
        if (p.id != from) continue;
        addresses_.remember(p.id, p.addresses);
        (void)store_.add_provider(ProviderRecord{req.key, from, p.addresses, t + config_.provider_record_ttl}, source.ip);
      }
      // An empty optional means success with nothing to write, as distinct from an error. Since
      // this request has no response, the store's result is not passed on.
      return std::optional<KadMessage>{};
    case MessageType::get_providers:
      for (const auto& p : store_.providers(req.key, t, source)) {
        // Our own addresses are taken from own_ at the time of the answer, not from the stored
        // provider record.
        if (p.provider == local_)
          resp.provider_peers.push_back(own_.as_peer(local_));
        else
          resp.provider_peers.push_back(KadPeer{p.provider, p.addresses, ConnectionType::not_connected});
      }
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
  }
  // Every case above returns, so this is reached only by a type value outside them.
  return fail(Errc::protocol_violation, "unknown kademlia request");
}

}  // namespace libp2p::kad
