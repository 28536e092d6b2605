#pragma once
// Outcomes of the Kademlia member's queries. Each failure has a debug() text in the shape
// callers show and search ("QuorumFailed { key: ..., success: [...], quorum: 11 }",
// "Timeout { key: ... }"); every such text is written in query_results.cpp and nowhere else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/record_store.hpp"

namespace libp2p::kad {

struct QueryId {
  uint64_t value = 0;
  auto operator<=>(const QueryId&) const = default;
  std::string debug() const;  // "QueryId(7)"
};

// How many peers must store a record for a put to succeed.
struct Quorum {
  enum class Kind { one, majority, all, n };
  Kind kind = Kind::one;
  size_t count = 1;  // for Kind::n

  static Quorum one() { return {Kind::one, 1}; }
  static Quorum majority() { return {Kind::majority, 0}; }
  static Quorum all() { return {Kind::all, 0}; }
  static Quorum n(size_t count) { return {Kind::n, count}; }
  // majority: more than half of the replication factor (11 of 20); never below 1.
  size_t resolve(size_t replication_factor) const;
};

// Debug forms of the values inside results, shared by every failure text.
std::string debug_key(BytesView key);          // Key(b"manifest:x"), bytes outside ASCII as \xNN
std::string debug_peer(const PeerId& peer);    // PeerId("12D3KooW...")
std::string debug_peers(const std::vector<PeerId>& peers);  // [PeerId("..."), PeerId("...")]

struct ProgressStep {
  size_t count = 1;  // 1 for the first report of a query
  bool last = false;
};

// ---- put
struct PutRecordOk {
  Bytes key;
};
struct PutRecordError {
  enum class Kind { quorum_failed, timeout };
  Kind kind;
  Bytes key;
  std::vector<PeerId> success;  // peers that stored the record
  size_t quorum = 0;
  std::string debug() const;
};
using PutRecordResult = std::expected<PutRecordOk, PutRecordError>;

// ---- get
struct PeerRecord {
  std::optional<PeerId> peer;  // none for the local store
  Record record;
};
struct FoundRecord {
  PeerRecord record;
};
struct FinishedWithNoAdditionalRecord {
  std::vector<PeerId> cache_candidates;  // closest peers that answered without the record
};
using GetRecordOk = std::variant<FoundRecord, FinishedWithNoAdditionalRecord>;
struct GetRecordError {
  enum class Kind { not_found, timeout };
  Kind kind;
  Bytes key;
  std::vector<PeerId> closest_peers;  // for not_found
  std::string debug() const;
};
using GetRecordResult = std::expected<GetRecordOk, GetRecordError>;

// ---- providers
struct FoundProviders {
  Bytes key;
  std::vector<PeerId> providers;  // new in this report
};
struct FinishedWithNoAdditionalProviders {
  std::vector<PeerId> closest_peers;
};
using GetProvidersOk = std::variant<FoundProviders, FinishedWithNoAdditionalProviders>;
struct GetProvidersError {  // only the time-out
  Bytes key;
  std::vector<PeerId> closest_peers;
  std::string debug() const;
};
using GetProvidersResult = std::expected<GetProvidersOk, GetProvidersError>;

struct AddProviderOk {
  Bytes key;
};
struct AddProviderError {  // only the time-out
  Bytes key;
  std::string debug() const;
};
using AddProviderResult = std::expected<AddProviderOk, AddProviderError>;

// ---- peer lookups
struct GetClosestPeersOk {
  Bytes key;
  std::vector<PeerId> peers;
};
struct GetClosestPeersError {  // only the time-out
  Bytes key;
  std::vector<PeerId> peers;
  std::string debug() const;
};
using GetClosestPeersResult = std::expected<GetClosestPeersOk, GetClosestPeersError>;

struct BootstrapOk {
  PeerId peer;  // the target of the lookup that just ended
  size_t num_remaining = 0;
};
struct BootstrapError {
  PeerId peer;
  size_t num_remaining = 0;
  std::string debug() const;
};
using BootstrapResult = std::expected<BootstrapOk, BootstrapError>;

// One alternative per kind of query the member runs for its owner. Republication and
// caching run silently and report nothing.
namespace query_result {
struct Bootstrap { BootstrapResult result; };
struct GetClosestPeers { GetClosestPeersResult result; };
struct GetProviders { GetProvidersResult result; };
struct StartProviding { AddProviderResult result; };
struct GetRecord { GetRecordResult result; };
struct PutRecord { PutRecordResult result; };
}  // namespace query_result

using QueryResult = std::variant<query_result::Bootstrap, query_result::GetClosestPeers,
                                 query_result::GetProviders, query_result::StartProviding,
                                 query_result::GetRecord, query_result::PutRecord>;

}  // namespace libp2p::kad
