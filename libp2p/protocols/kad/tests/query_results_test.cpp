/*
 * Checks the text forms of query errors, ids and keys, and how a quorum turns into a number of
 * peers. Both tests run a table of cases through one loop and need no engine.
 */
#include "libp2p/protocols/kad/query_results.hpp"

#include <gtest/gtest.h>

#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;

TEST(QueryResults, DebugFormsHaveTheShapesCallersSearch) {
  const PeerId a = peer_n(1), b = peer_n(2);
  const std::string pa = "PeerId(\"" + a.to_string() + "\")";
  const std::string pb = "PeerId(\"" + b.to_string() + "\")";
  const Bytes key = to_bytes("manifest:x");
  // Whole strings are compared, so a changed space or field order fails too. A put's time-out
  // names success and quorum, while a get's shows only the key.
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {PutRecordError{PutRecordError::Kind::quorum_failed, key, {a, b}, 11}.debug(),
       "QuorumFailed { key: Key(b\"manifest:x\"), success: [" + pa + ", " + pb + "], quorum: 11 }"},
      {PutRecordError{PutRecordError::Kind::timeout, key, {}, 11}.debug(),
       "Timeout { key: Key(b\"manifest:x\"), success: [], quorum: 11 }"},
      {GetRecordError{GetRecordError::Kind::timeout, key, {}}.debug(), "Timeout { key: Key(b\"manifest:x\") }"},
      {GetRecordError{GetRecordError::Kind::not_found, key, {a}}.debug(),
       "NotFound { key: Key(b\"manifest:x\"), closest_peers: [" + pa + "] }"},
      {GetProvidersError{to_bytes("chunk:c"), {a}}.debug(), "Timeout { key: Key(b\"chunk:c\"), closest_peers: [" + pa + "] }"},
      {AddProviderError{to_bytes("chunk:c")}.debug(), "Timeout { key: Key(b\"chunk:c\") }"},
      {QueryId{7}.debug(), "QueryId(7)"},
      // Keys are bytes: quotes, backslashes and bytes outside printable ASCII are escaped.
      {debug_key(Bytes{'a', '"', '\\', 0x00, 0xff, '\n'}), "Key(b\"a\\\"\\\\\\x00\\xff\\x0a\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(QueryResults, QuorumResolvesAgainstTheReplicationFactor) {
  struct Case {
    Quorum q;
    size_t k;
    size_t want;
  };
  // A majority is more than half: 11 of 20, and 3 of 5. A fixed count stays as given, except that
  // 0 is raised to 1.
  const Case cases[] = {
      {Quorum::one(), 20, 1},  {Quorum::majority(), 20, 11}, {Quorum::majority(), 5, 3},
      {Quorum::all(), 20, 20}, {Quorum::n(4), 20, 4},        {Quorum::n(0), 20, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.q.resolve(c.k), c.want);
}

}  // namespace
}  // namespace libp2p::kad
