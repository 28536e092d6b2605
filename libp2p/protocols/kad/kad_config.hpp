#pragma once
// Settings of the Kademlia member and its connection handlers, every limit of both in one
// place. Defaults follow libp2p kad-dht and the values other libp2p stacks ship with; the
// node passes its own where it differs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "libp2p/core/address_policy.hpp"
#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/core/token_bucket.hpp"

namespace libp2p::kad {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kProtocolId = "/ipfs/kad/1.0.0";

// Largest length-prefixed message read or written. Large enough for a PUT_VALUE carrying
// the largest value the record store accepts (66,559 bytes) plus key and framing.
inline constexpr size_t kDefaultMaxMessageSize = 81'920;

struct RecordStoreConfig {
  // Records of every kind; a new key past it is refused ("MaxRecords").
  size_t max_records = 1'024;
  // Records held for other peers (their PUT_VALUEs) may fill at most this many slots, so at
  // least a quarter of the store stays for our own; a new key past it is refused.
  size_t max_remote_records = 768;
  // Keys of those one other peer, and one remote address (an IPv6 /64), may have stored:
  // filling the share takes several addresses.
  size_t max_remote_records_per_peer = 128;
  size_t max_remote_records_per_ip = 256;
  size_t max_value_bytes = 66'559;  // largest accepted value
  size_t max_providers_per_key = 20;
  size_t max_provided_keys = 1'024;  // keys this node itself provides
  // Keys held only for other peers' announcements. Far above what honest peers send (each
  // provides at most max_provided_keys keys at its twenty closest nodes); past it the key
  // nobody asked for longest goes first, keys asked for (GET_PROVIDERS) after all others.
  size_t max_remote_provider_keys = 65'536;
  // Keys one other peer may be provider of here: room for twice what a node can provide,
  // so an honest peer that replaced all its keys within a record's lifetime still fits.
  size_t max_provider_keys_per_peer = 2'048;
  // The same for one remote address (an IPv6 /64): fresh identities from one host fill an
  // eighth of the table at most.
  size_t max_provider_keys_per_ip = 8'192;
  // Loopback peers are local processes: by default the per-address bounds, and the address
  // part of what makes a key asked, leave them alone.
  bool per_ip_bounds_cover_loopback = false;
  // Addresses kept with a provider record, the ones listed last.
  size_t max_provider_addresses = 8;
};

enum class Mode { client, server };

struct KademliaConfig {
  std::string protocol_id = kProtocolId;
  // A query not over by then ends with what it has, as a time-out.
  std::chrono::milliseconds query_timeout = 15s;
  // A single peer that does not answer within this is skipped by the lookup.
  std::chrono::milliseconds request_timeout = 10s;
  // The last part of a put's or a provider announcement's time kept for its stores: a lookup
  // still waiting for the slowest of the closest peers then stores at the closest ones that
  // answered so far, rather than at nobody. Zero: such a query stores only after a lookup
  // that ended in time.
  std::chrono::milliseconds store_phase_reserve = 0s;
  size_t replication_factor = 20;  // k: results of a lookup, peers a record is stored at
  size_t parallelism = 3;          // alpha: requests in flight per lookup
  size_t kbucket_size = 20;  // entries per bucket of the routing table
  // A newcomer to a full bucket waits this long as its pending entry; it takes the place of
  // the least recently seen entry if that one is disconnected by then.
  std::chrono::milliseconds pending_entry_timeout = 60s;
  // An entry connected less than this long ago counts as alive: a newcomer to its full
  // bucket is turned away rather than the entry dialled to test it. Zero: every disconnected
  // entry is tested. A node whose connection manager closes connections of live peers sets it,
  // so that those peers are not dialled again whenever a newcomer shows up.
  std::chrono::milliseconds entry_alive_after_disconnect = 0s;
  // Addresses a routing-table entry keeps, the newest; older ones make room for new ones.
  size_t max_addresses_per_peer = 8;
  // The address book: addresses of peers outside the routing table (named in lookups and
  // provider records, or dialled), so that a lookup can reach them. At most this many peers,
  // the one learnt first going first, each with the first addresses heard, at most this many.
  size_t address_book_peers = 4'096;
  size_t address_book_addresses_per_peer = 8;

  // Lifetime of a record we store (ours and other peers'), and how often other peers'
  // records are stored again at the closest peers (replication) and ours (publication,
  // which renews their lifetime).
  std::chrono::milliseconds record_ttl = 48h;
  std::chrono::milliseconds record_replication_interval = 1h;
  std::chrono::milliseconds record_publication_interval = 22h;
  // Lifetime of a provider record, and how often we announce our own again.
  std::chrono::milliseconds provider_record_ttl = 48h;
  std::chrono::milliseconds provider_publication_interval = 12h;
  // How often expired records go and republication is looked at; shortened to the shortest
  // of the three intervals above when that is shorter.
  std::chrono::milliseconds maintenance_interval = 60s;
  // Republication and replication queries running at once; the others wait their turn.
  size_t max_background_queries = 8;

  // Found records are stored at this many of the closest peers that answered without them.
  size_t caching_max_peers = 1;

  // The routing table's bootstrap (a lookup of our own id and of random ids) runs this often.
  std::chrono::milliseconds bootstrap_interval = 5min;
  // Delay of the extra bootstrap after peers enter the routing table (coalesces bursts).
  std::chrono::milliseconds bootstrap_after_new_peers = 500ms;
  // Besides our own id, a bootstrap looks up one random id in each of this many farthest
  // buckets, where random ids are quick to draw: at most `bootstrap_id_attempts` draws each
  // (a bucket whose draws all miss is left out).
  size_t bootstrap_random_buckets = 4;
  size_t bootstrap_id_attempts = 64;

  size_t max_message_size = kDefaultMaxMessageSize;
  // Inbound streams served on one connection at once. Streams past it wait, at most
  // max_inbound_waiting of them, for one to end; streams past that are refused.
  size_t max_inbound_streams = 32;
  size_t max_inbound_waiting = 32;
  // What serving a connection's requests may cost, in bytes read and written (every request
  // read counts, refused or not, and at least `inbound_request_floor`), and what all
  // connections' may cost together. A connection past its budget is served more slowly: its
  // next request is read once the debt is repaid, so a peer writing large records as fast as
  // it can slows itself down, not the node. Past its small allowance
  // (`inbound_allowance_per_connection`) every connection's request also waits while the
  // total is in debt, so that many connections together get no more than the total; an
  // allowance lets a peer that asks little through while the total is spent. No debt grows
  // past its bucket's burst, so the wait after a flood stays short. Unset: no budget.
  std::optional<RateLimit> inbound_budget_per_connection;
  std::optional<RateLimit> inbound_budget_total;
  RateLimit inbound_allowance_per_connection{.per_second = 4 << 10, .burst = 64 << 10};
  size_t inbound_request_floor = 1'024;
  // The connection's budget and its allowance hold for all connections from one IP (an
  // IPv6 /64) together as well, and outlive them by `keep_after_close`: a fresh connection
  // or peer id from there starts from what the address left, not with a fresh burst.
  IpTableLimits inbound_budget_ips;
  // Our streams on one connection at once, busy or kept for reuse; requests past it wait for
  // one. Below what peers serve at once (32 in libp2p stacks), so that none of our requests
  // is refused for want of room. At least 1 whatever is set.
  size_t max_outbound_streams = 16;
  // A stream of ours carries one request after another for this long after it opened, and
  // is closed once it is over; zero: a fresh stream for every request. Far below the idle
  // limit libp2p stacks set on inbound streams (10 s and more), and short, so that a peer
  // serving fewer streams at once than we keep soon gets to serve the others.
  std::chrono::milliseconds outbound_stream_reuse = 1s;
  // Provider announcements the owner started that run at once; later ones wait for a slot
  // (start_providing says which). Bounds the requests a large share puts on the network.
  // At least 1 whatever is set.
  size_t max_running_provider_queries = 32;

  // Unset: client until the swarm confirms an external address, server from then on.
  std::optional<Mode> mode;
  // Which of our addresses the entries that describe us carry (provider records, answers).
  AddressPolicy address_policy = AddressPolicy::all;

  RecordStoreConfig store;
};

}  // namespace libp2p::kad
