#include "libp2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/protocols/kad/kad_key.hpp"
#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;

Record rec(std::string_view key, size_t value_size) { return Record{to_bytes(key), Bytes(value_size, 1), {}, {}}; }

TEST(MemoryStore, ValueSizeLimit) {
  struct Case {
    size_t size;
    bool accepted;
  };
  const Case cases[] = {{0, true}, {66'559, true}, {66'560, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    MemoryStore s(peer_n(0));
    auto r = s.put(rec("k", c.size));
    EXPECT_EQ(r.has_value(), c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), StoreError::value_too_large);
      EXPECT_EQ(to_error(r.error()).message(), "ValueTooLarge");
      EXPECT_EQ(s.record_count(), 0u);
    }
  }
}

TEST(MemoryStore, RecordCountLimitRefusesOnlyNewKeys) {
  MemoryStore s(peer_n(0));
  for (int i = 0; i < 1'024; ++i) ASSERT_TRUE(s.put(rec("k" + std::to_string(i), 1)));
  auto full = s.put(rec("one more", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(to_error(full.error()).message(), "MaxRecords");
  // Replacing a held key is still allowed.
  auto replaced = s.put(rec("k7", 5));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(s.get(as_bytes("k7"), Clock::now())->value.size(), 5u);
  s.remove(as_bytes("k7"));
  EXPECT_TRUE(s.put(rec("one more", 1)));
}

TEST(MemoryStore, ExpiredRecordsAndProvidersAreGone) {
  MemoryStore s(peer_n(0));
  const auto t = Clock::time_point{} + std::chrono::hours(100);
  Record r = rec("k", 1);
  r.expires = t;
  ASSERT_TRUE(s.put(r));
  ASSERT_TRUE(s.add_provider({to_bytes("p"), peer_n(0), {}, t}));
  ASSERT_TRUE(s.add_provider({to_bytes("p"), peer_n(1), {}, t + std::chrono::hours(1)}));
  EXPECT_TRUE(s.get(as_bytes("k"), t - std::chrono::seconds(1)));
  EXPECT_EQ(s.provided_key_count(), 1u);
  s.remove_expired(t);
  EXPECT_FALSE(s.get(as_bytes("k"), t));
  auto left = s.providers(as_bytes("p"), t);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].provider, peer_n(1));
  EXPECT_EQ(s.provided_key_count(), 0u);  // our own announcement expired with it
}

TEST(MemoryStore, KeepsTheTwentyProvidersClosestToTheKey) {
  MemoryStore s(peer_n(0));
  const Bytes key = to_bytes("chunk:x");
  std::vector<PeerId> all;
  for (uint32_t i = 1; i <= 40; ++i) {
    all.push_back(peer_n(i));
    ASSERT_TRUE(s.add_provider({key, peer_n(i), {}, {}}));
  }
  // Announcing again replaces, never duplicates.
  ASSERT_TRUE(s.add_provider({key, all[0], {}, {}}));
  const auto target = KadKey::from_bytes(key);
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  all.erase(all.begin() + 20, all.end());
  std::vector<PeerId> kept;
  for (const auto& p : s.providers(key, Clock::now())) kept.push_back(p.provider);
  EXPECT_EQ(kept, all);
}

TEST(MemoryStore, ProvidedKeysLimitAppliesToTheLocalPeerOnly) {
  RecordStoreConfig cfg;
  cfg.max_provided_keys = 3;
  MemoryStore s(peer_n(0), cfg);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.add_provider({to_bytes("k" + std::to_string(i)), peer_n(0), {}, {}}));
  auto refused = s.add_provider({to_bytes("k3"), peer_n(0), {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "MaxProvidedKeys");
  // At the limit: re-announcing a key we provide is fine; a key known from other providers
  // still counts as new for us.
  EXPECT_TRUE(s.add_provider({to_bytes("k1"), peer_n(0), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("k3"), peer_n(5), {}, {}}));
  EXPECT_FALSE(s.add_provider({to_bytes("k3"), peer_n(0), {}, {}}));
  EXPECT_EQ(s.provided().size(), 3u);
  s.remove_provider(as_bytes("k0"), peer_n(0));
  EXPECT_TRUE(s.add_provider({to_bytes("k3"), peer_n(0), {}, {}}));
}

// Other peers' announcements for new keys are kept whatever this node holds itself: a full
// table of its own provided keys or of value records must not turn them away.
TEST(MemoryStore, KeysAnnouncedByOthersAreKeptBesideFullOwnTables) {
  struct Case {
    const char* name;
    int own_keys;
    int records;
    int remote_keys;
  };
  const Case cases[] = {
      {"own provided keys at their cap", 1'024, 0, 0},
      {"record table full", 0, 1'024, 0},
      {"1,024 keys from others already", 0, 0, 1'024},
      {"all three full", 1'024, 1'024, 1'024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s(peer_n(0));
    for (int i = 0; i < c.own_keys; ++i) ASSERT_TRUE(s.add_provider({to_bytes("own" + std::to_string(i)), peer_n(0), {}, {}}));
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(s.put(rec("r" + std::to_string(i), 1)));
    for (int i = 0; i < c.remote_keys; ++i)
      ASSERT_TRUE(s.add_provider({to_bytes("remote" + std::to_string(i)), peer_n(1 + i % 7), {}, {}}));

    auto kept = s.add_provider({to_bytes("chunk:new"), peer_n(9), {}, {}});
    ASSERT_TRUE(kept) << store_error_name(kept.error());
    auto found = s.providers(as_bytes("chunk:new"), Clock::now());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].provider, peer_n(9));
    EXPECT_EQ(s.provided_key_count(), static_cast<size_t>(c.own_keys));
    EXPECT_EQ(s.remote_provider_key_count(), static_cast<size_t>(c.remote_keys + 1));
  }
}

TEST(MemoryStore, KeysAnnouncedByOthersHaveTheirOwnBound) {
  RecordStoreConfig cfg;
  cfg.max_remote_provider_keys = 2;
  cfg.max_provided_keys = 2;
  MemoryStore s(peer_n(0), cfg);
  EXPECT_TRUE(s.add_provider({to_bytes("a"), peer_n(1), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("b"), peer_n(1), {}, {}}));
  auto r = s.add_provider({to_bytes("c"), peer_n(1), {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(to_error(r.error()).message(), "MaxRemoteProviderKeys");
  EXPECT_TRUE(s.add_provider({to_bytes("a"), peer_n(2), {}, {}}));  // a held key takes more providers
  // Our own keys do not wait for room among the others', and the others' keys never use ours.
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(0), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(3), {}, {}}));  // a key we provide is ours to hold
  EXPECT_TRUE(s.add_provider({to_bytes("d"), peer_n(0), {}, {}}));
  EXPECT_EQ(s.provided_key_count(), 2u);
  EXPECT_EQ(s.remote_provider_key_count(), 2u);
  // A key that leaves the others' table makes room for a new one.
  s.remove_provider(as_bytes("b"), peer_n(1));
  EXPECT_TRUE(s.add_provider({to_bytes("e"), peer_n(1), {}, {}}));
}

}  // namespace
}  // namespace libp2p::kad
