// Floods of PUT_VALUE and ADD_PROVIDER from hostile peers over real connections: what the
// store keeps for honest peers, and what it still takes from them afterwards.

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/kad/kad_framing.hpp"
#include "libp2p/testing/raw_peer.hpp"
#include "kad_network.hpp"

namespace libp2p::kad {
namespace {

using test::KadNetwork;
using test::KadNode;

// A peer whose every Kademlia byte the test writes.
struct RawKadPeer {
  PeerId id;
  std::shared_ptr<libp2p::test::RawPeer> peer;
};

awaitable<Result<RawKadPeer>> connect_raw(boost::asio::any_io_executor ex, const KadNode& node) {
  auto key = crypto::Ed25519Keypair::generate();
  const auto id = PeerId::from_public_key(key.public_key());
  LIBP2P_CO_TRY(auto peer, co_await libp2p::test::RawPeer::connect(ex, node.addr().with_p2p(node.id()), key));
  co_return RawKadPeer{id, std::move(peer)};
}

void append_kad_frame(Bytes& out, const KadMessage& m) {
  const Bytes body = encode_message(m);
  varint::append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Writes `requests` on a new stream and reads answers until `answers` came or the stream
// ended (a refused request resets it): the answers read.
awaitable<Result<std::vector<KadMessage>>> exchange(RawKadPeer& raw, Bytes requests, size_t answers) {
  LIBP2P_CO_TRY(auto s, co_await raw.peer->open(kProtocolId));
  if (auto w = co_await s->write_all(requests); !w) co_return fail(std::move(w).error());
  std::vector<KadMessage> out;
  while (out.size() < answers) {
    auto m = co_await read_message(*s, kDefaultMaxMessageSize);
    if (!m || !*m) break;
    out.push_back(std::move(**m));
  }
  s->reset();
  co_return out;
}

KadMessage request(MessageType type, std::string_view key) {
  KadMessage m;
  m.type = type;
  m.key = to_bytes(key);
  return m;
}

KadMessage put_value_request(std::string_view key, Bytes value) {
  KadMessage m = request(MessageType::put_value, key);
  m.record = KadRecord{m.key, std::move(value), {}};
  return m;
}

KadMessage add_provider_request(std::string_view key, const PeerId& self) {
  KadMessage m = request(MessageType::add_provider, key);
  m.provider_peers.push_back({self, {Multiaddr::from_tcp("127.0.0.1", 9)}, ConnectionType::connected});
  return m;
}

bool lists_peer(const std::vector<KadPeer>& peers, const PeerId& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const KadPeer& p) { return p.id == id; });
}

// A thousand PUT_VALUEs from one peer: its new keys are refused past its share, the records
// other peers stored stay, other peers still store new ones, and so does the node itself.
TEST_F(KadNetwork, PutFloodFromOnePeerLeavesOtherPeersRecords) {
  auto& n = add_node();
  auto honest = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(honest && *honest);
  Bytes six;
  for (int i = 0; i < 6; ++i) append_kad_frame(six, put_value_request("kw:honest" + std::to_string(i), Bytes(200, 'h')));
  auto stored = run_co(exchange(**honest, six, 6));
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->size(), 6u);

  auto flooder = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(flooder && *flooder);
  size_t answered = 0;
  for (int round = 0; round < 10; ++round) {  // 100 PUT_VALUEs a stream; a refusal ends one
    Bytes puts;
    for (int i = 0; i < 100; ++i) append_kad_frame(puts, put_value_request("junk:" + std::to_string(round * 100 + i), Bytes(10, 'j')));
    auto r = run_co(exchange(**flooder, puts, 100));
    ASSERT_TRUE(r && *r);
    answered += (*r)->size();
  }
  const auto& cfg = n.kad->store().config();
  EXPECT_EQ(answered, cfg.max_remote_records_per_peer);
  EXPECT_EQ(n.kad->store().records_of_peer((*flooder)->id), cfg.max_remote_records_per_peer);
  // What the node answers when the flooder tries one more.
  auto refused = n.kad->store().put(Record{to_bytes("junk:more"), Bytes(1, 'j'), std::nullopt, std::nullopt},
                                    StoreSource{(*flooder)->id, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "MaxRecords");

  auto asker = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(asker && *asker);
  Bytes gets;
  for (int i = 0; i < 6; ++i) append_kad_frame(gets, request(MessageType::get_value, "kw:honest" + std::to_string(i)));
  append_kad_frame(gets, put_value_request("kw:later", Bytes(5, 'l')));
  auto got = run_co(exchange(**asker, gets, 7));
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->size(), 7u) << "a newcomer's record was refused";
  for (int i = 0; i < 6; ++i) EXPECT_TRUE((**got)[i].record.has_value()) << "honest record " << i << " is gone";
  auto own = n.kad->put_record(Record{to_bytes("manifest:own"), to_bytes("v"), std::nullopt, std::nullopt},
                               Quorum::one());
  EXPECT_TRUE(own) << (own ? "" : own.error().message());
}

// Forty fresh identities announcing as many keys as one peer may, more than the table of
// others' keys holds, each asking for every key it announced: a key an honest peer announced
// and another peer asked for stays with its provider, and a fresh honest provider is taken
// afterwards. (The store's own tests run the full-size figures; here the table is scaled
// down by 16 so that the sanitizer build stays quick.)
TEST_F(KadNetwork, ProviderFloodFromFreshIdentitiesLeavesAskedHonestKey) {
  KademliaConfig c = server_config();
  c.store.max_remote_provider_keys = 65'536 / 16;
  c.store.max_provider_keys_per_peer = 2'048 / 16;
  auto& n = add_node(c);
  auto honest = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(honest && *honest);
  Bytes announce;
  append_kad_frame(announce, add_provider_request("chunk:honest", (*honest)->id));
  append_kad_frame(announce, request(MessageType::get_providers, "chunk:honest"));
  ASSERT_TRUE(run_co(exchange(**honest, announce, 1)));
  auto asker = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(asker && *asker);
  Bytes ask;
  append_kad_frame(ask, request(MessageType::get_providers, "chunk:honest"));
  auto asked = run_co(exchange(**asker, ask, 1));
  ASSERT_TRUE(asked && *asked && (*asked)->size() == 1);
  ASSERT_TRUE(lists_peer((*asked)->front().provider_peers, (*honest)->id));

  constexpr int kIdentities = 40;
  const int kKeys = static_cast<int>(c.store.max_provider_keys_per_peer);
  for (int f = 0; f < kIdentities; ++f) {
    auto flooder = run_co(connect_raw(io_.get_executor(), n));
    ASSERT_TRUE(flooder && *flooder);
    constexpr int kPerStream = 64;  // what neither side's stream window holds back
    for (int first = 0; first < kKeys; first += kPerStream) {
      Bytes flood;
      for (int k = first; k < first + kPerStream; ++k) {
        const std::string key = "chunk:junk" + std::to_string(f) + "/" + std::to_string(k);
        append_kad_frame(flood, add_provider_request(key, (*flooder)->id));
        append_kad_frame(flood, request(MessageType::get_providers, key));
      }
      auto r = run_co(exchange(**flooder, flood, kPerStream));  // the last answer: all were served
      ASSERT_TRUE(r && *r && (*r)->size() == static_cast<size_t>(kPerStream)) << "flooder " << f;
    }
    (*flooder)->peer->close();
  }
  EXPECT_LE(n.kad->store().remote_provider_key_count(), n.kad->store().config().max_remote_provider_keys);

  auto after = run_co(exchange(**asker, ask, 1));
  ASSERT_TRUE(after && *after && (*after)->size() == 1);
  EXPECT_TRUE(lists_peer((*after)->front().provider_peers, (*honest)->id)) << "the asked honest key lost its provider";

  auto fresh = run_co(connect_raw(io_.get_executor(), n));
  ASSERT_TRUE(fresh && *fresh);
  Bytes mine;
  append_kad_frame(mine, add_provider_request("chunk:fresh", (*fresh)->id));
  append_kad_frame(mine, request(MessageType::get_providers, "chunk:fresh"));
  auto found = run_co(exchange(**fresh, mine, 1));
  ASSERT_TRUE(found && *found && (*found)->size() == 1);
  EXPECT_TRUE(lists_peer((*found)->front().provider_peers, (*fresh)->id)) << "a fresh honest provider was turned away";
}

}  // namespace
}  // namespace libp2p::kad
