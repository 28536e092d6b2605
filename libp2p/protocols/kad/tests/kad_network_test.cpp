#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/kad/kad_framing.hpp"
#include "libp2p/testing/raw_peer.hpp"
#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/transport/upgrader.hpp"
#include "kad_network.hpp"
#include "raw_stream_client.hpp"

namespace libp2p::kad {
namespace {

using test::KadNetwork;
using test::KadNode;

template <class R>
const R* as(const OutboundQueryProgressed& p) {
  return std::get_if<R>(&p.result);
}

PutRecordResult put_outcome(const std::vector<OutboundQueryProgressed>& reports) {
  const auto* r = reports.empty() ? nullptr : as<query_result::PutRecord>(reports.back());
  if (!r) {
    ADD_FAILURE() << "no put outcome";
    return std::unexpected(PutRecordError{PutRecordError::Kind::timeout, {}, {}, 0});
  }
  return r->result;
}

// The first record a get reported, if any.
std::optional<PeerRecord> first_record(const std::vector<OutboundQueryProgressed>& reports) {
  for (const auto& p : reports)
    if (auto* g = as<query_result::GetRecord>(p); g && g->result)
      if (auto* f = std::get_if<FoundRecord>(&*g->result)) return f->record;
  return std::nullopt;
}

std::vector<PeerId> providers_found(const std::vector<OutboundQueryProgressed>& reports) {
  std::vector<PeerId> out;
  for (const auto& p : reports)
    if (auto* g = as<query_result::GetProviders>(p); g && g->result)
      if (auto* f = std::get_if<FoundProviders>(&*g->result)) out.insert(out.end(), f->providers.begin(), f->providers.end());
  return out;
}

Record record(std::string_view key, Bytes value) { return Record{to_bytes(key), std::move(value), {}, {}}; }

// A peer whose every Kademlia byte the test writes, on one stream to the node.
struct RawKad {
  PeerId id;
  std::shared_ptr<libp2p::test::RawPeer> peer;
  ByteStreamPtr stream;
};

awaitable<Result<RawKad>> open_raw_kad(boost::asio::any_io_executor ex, const KadNode& node) {
  auto key = crypto::Ed25519Keypair::generate();
  const auto id = PeerId::from_public_key(key.public_key());
  LIBP2P_CO_TRY(auto peer, co_await libp2p::test::RawPeer::connect(ex, node.addr().with_p2p(node.id()), key));
  LIBP2P_CO_TRY(auto stream, co_await peer->open(kProtocolId));
  co_return RawKad{id, std::move(peer), std::move(stream)};
}

// Another stream of the same peer.
awaitable<Result<ByteStreamPtr>> reopen(std::shared_ptr<libp2p::test::RawPeer> peer) {
  co_return co_await peer->open(kProtocolId);
}

void append_frame(Bytes& out, const KadMessage& m) {
  const Bytes body = encode_message(m);
  varint::append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Writes `requests` (framed already) and reads `answers` answers; an early end is an error.
awaitable<Result<std::vector<KadMessage>>> exchange(ByteStream& s, Bytes requests, size_t answers) {
  if (auto w = co_await s.write_all(requests); !w) co_return fail(std::move(w).error());
  std::vector<KadMessage> out;
  while (out.size() < answers) {
    LIBP2P_CO_TRY(auto m, co_await read_message(s, kDefaultMaxMessageSize));
    if (!m) co_return fail(Errc::eof, "stream ended after " + std::to_string(out.size()) + " answers");
    out.push_back(std::move(*m));
  }
  co_return out;
}

KadMessage put_value(std::string_view key, Bytes value) {
  KadMessage m;
  m.type = MessageType::put_value;
  m.key = to_bytes(key);
  m.record = KadRecord{m.key, std::move(value), {}};
  return m;
}

KadMessage request(MessageType type, BytesView key) {
  KadMessage m;
  m.type = type;
  m.key.assign(key.begin(), key.end());
  return m;
}

KadMessage add_provider(std::string_view key, const PeerId& self) {
  KadMessage m = request(MessageType::add_provider, as_bytes(key));
  m.provider_peers.push_back({self, {Multiaddr::from_tcp("127.0.0.1", 9)}, ConnectionType::connected});
  return m;
}

bool names(const std::vector<KadPeer>& peers, const PeerId& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const KadPeer& p) { return p.id == id; });
}

TEST_F(KadNetwork, LoneNodeFailsPutsWithEmptySuccessAndReadsItsOwnStore) {
  auto& n = add_node();
  auto put = n.kad->put_record(record("manifest:x", to_bytes("v")), Quorum::majority());
  ASSERT_TRUE(put);
  const auto outcome = put_outcome(wait_query(n, *put));
  ASSERT_FALSE(outcome);
  const std::string text = outcome.error().debug();
  EXPECT_TRUE(text.starts_with("QuorumFailed { key: Key(b\"manifest:x\")")) << text;
  EXPECT_NE(text.find("success: []"), std::string::npos) << text;
  EXPECT_NE(text.find("quorum: 11 }"), std::string::npos) << text;

  // The local copy is the first report of a get, before any network answer.
  auto get = n.kad->get_record(to_bytes("manifest:x"));
  auto reports = wait_query(n, get);
  ASSERT_GE(reports.size(), 2u);
  auto rec = first_record(reports);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->peer);
  EXPECT_EQ(rec->record.value, to_bytes("v"));
  EXPECT_EQ(reports.front().step.count, 1u);
  EXPECT_FALSE(reports.front().step.last);

  // And the store refuses at once what it can never hold.
  auto too_big = n.kad->put_record(record("big", Bytes(66'560, 1)), Quorum::one());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "ValueTooLarge");
  EXPECT_TRUE(n.kad->put_record(record("big", Bytes(66'559, 1)), Quorum::one()));
}

TEST_F(KadNetwork, FiveNodesPutGetAndQuorumFailureNamesTheStoringPeers) {
  // Each node bootstraps by itself 0.5 s after its first peer entered, then once more when
  // the fixture asks.
  build_network(5, server_config(), /*automatic_first=*/true);
  for (size_t i = 1; i < size(); ++i) {
    std::set<QueryId> bootstraps;
    for (const auto& e : node(i).events)
      if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && as<query_result::Bootstrap>(*p))
        bootstraps.insert(p->id);
    EXPECT_GE(bootstraps.size(), 2u) << i;
  }
  auto& a = node(0);
  auto ok = a.kad->put_record(record("kw:cat", to_bytes("value-1")), Quorum::n(3));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(put_outcome(wait_query(a, *ok)).has_value());

  // Every other node finds it on the network once its own copy is gone.
  for (size_t i = 1; i < size(); ++i) {
    auto& n = node(i);
    n.kad->store().remove(as_bytes("kw:cat"));
    auto rec = first_record(wait_query(n, n.kad->get_record(to_bytes("kw:cat"))));
    ASSERT_TRUE(rec) << i;
    EXPECT_TRUE(rec->peer) << i;
    EXPECT_EQ(rec->record.value, to_bytes("value-1"));
  }

  // Only four other peers exist: a quorum of 20 fails and lists who stored it.
  auto all = a.kad->put_record(record("kw:dog", to_bytes("v")), Quorum::all());
  ASSERT_TRUE(all);
  const auto failed = put_outcome(wait_query(a, *all));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PutRecordError::Kind::quorum_failed);
  EXPECT_EQ(failed.error().success.size(), 4u);
  const std::string text = failed.error().debug();
  EXPECT_TRUE(text.starts_with("QuorumFailed { key: Key(b\"kw:dog\"), success: [PeerId(\"")) << text;
  EXPECT_NE(text.find("quorum: 20 }"), std::string::npos);
}

TEST_F(KadNetwork, MissingKeyEndsNotFoundAndProvidersAreFound) {
  build_network(5);
  auto reports = wait_query(node(2), node(2).kad->get_record(to_bytes("manifest:none")));
  ASSERT_EQ(reports.size(), 1u);
  const auto* g = as<query_result::GetRecord>(reports[0]);
  ASSERT_TRUE(g && !g->result);
  EXPECT_EQ(g->result.error().kind, GetRecordError::Kind::not_found);
  EXPECT_TRUE(g->result.error().debug().starts_with("NotFound { key: Key(b\"manifest:none\")"));

  auto start = node(1).kad->start_providing(to_bytes("chunk:abc"));
  ASSERT_TRUE(start);
  auto announced = wait_query(node(1), *start);
  const auto* sp = as<query_result::StartProviding>(announced.back());
  ASSERT_TRUE(sp && sp->result);

  auto found = providers_found(wait_query(node(3), node(3).kad->get_providers(to_bytes("chunk:abc"))));
  EXPECT_NE(std::find(found.begin(), found.end(), node(1).id()), found.end());

  // The provider itself answers from its own store first.
  auto own = wait_query(node(1), node(1).kad->get_providers(to_bytes("chunk:abc")));
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(providers_found({own.front()}), std::vector<PeerId>{node(1).id()});
}

TEST_F(KadNetwork, LargeValueTravelsAndFoundRecordIsCachedWhereItWasMissing) {
  build_network(5);
  Bytes big(60'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  auto put = node(0).kad->put_record(record("manifest:big", big), Quorum::n(4));
  ASSERT_TRUE(put);
  ASSERT_TRUE(put_outcome(wait_query(node(0), *put)).has_value());

  // Leave the record at one peer only, then look it up from the publisher.
  for (size_t i = 0; i < 4; ++i) node(i).kad->store().remove(as_bytes("manifest:big"));
  auto reports = wait_query(node(0), node(0).kad->get_record(to_bytes("manifest:big")));
  auto rec = first_record(reports);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->peer, node(4).id());
  EXPECT_EQ(rec->record.value, big);

  const auto* end = as<query_result::GetRecord>(reports.back());
  ASSERT_TRUE(end && end->result);
  const auto* fin = std::get_if<FinishedWithNoAdditionalRecord>(&*end->result);
  ASSERT_TRUE(fin);
  if (fin->cache_candidates.empty()) GTEST_SKIP() << "the holder answered first; nobody lacked it";
  KadNode* cache = nullptr;
  for (size_t i = 1; i < size(); ++i)
    if (node(i).id() == fin->cache_candidates.front()) cache = &node(i);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(run_until([&] { return cache->kad->store().get(as_bytes("manifest:big"), Clock::now()).has_value(); }));
}

TEST_F(KadNetwork, MalformedOrOversizedRequestCostsOnlyThatStream) {
  auto& server = add_node();
  auto raw = std::make_shared<test::RawStreamClient>(kProtocolId);
  auto key = crypto::Ed25519Keypair::generate();
  swarm::Swarm client(io_.get_executor(), key, {raw});
  ASSERT_TRUE(client.dial(server.addr().with_p2p(server.id())));
  ASSERT_TRUE(run_until([&] { return client.is_connected(server.id()); }));

  std::vector<test::RawReply> replies;
  auto wait_reply = [&] {
    const size_t before = replies.size();
    return run_until([&] {
      while (auto e = client.try_next_event())
        if (auto* b = std::get_if<swarm::BehaviourEvent>(&*e))
          if (auto* r = std::any_cast<test::RawReply>(&b->event)) replies.push_back(*r);
      return replies.size() > before;
    });
  };

  KadMessage ping;
  ping.type = MessageType::ping;
  Bytes ping_frame = varint::encode(encode_message(ping).size());
  const Bytes body = encode_message(ping);
  ping_frame.insert(ping_frame.end(), body.begin(), body.end());

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case bad[] = {
      {"oversized prefix", varint::encode(kDefaultMaxMessageSize + 1)},
      {"malformed body", Bytes{0x03, 0x0a, 0x05, 0x01}},
      {"unknown type", Bytes{0x02, 0x08, 0x09}},
  };
  for (const auto& c : bad) {
    raw->send(server.id(), c.bytes);
    ASSERT_TRUE(wait_reply()) << c.name;
    // Nothing comes back on a refused stream.
    EXPECT_TRUE(!replies.back().bytes || replies.back().bytes->empty()) << c.name;
    // The connection is intact: a good request on a new stream is answered.
    raw->send(server.id(), ping_frame);
    ASSERT_TRUE(wait_reply()) << c.name;
    ASSERT_TRUE(replies.back().bytes) << c.name << ": " << replies.back().bytes.error().full();
    auto frame = decode_frame(*replies.back().bytes, kDefaultMaxMessageSize);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->message.type, MessageType::ping);
    EXPECT_TRUE(client.is_connected(server.id()));
  }

  // Several requests on one stream are answered in order.
  Bytes two = ping_frame;
  KadMessage find;
  find.type = MessageType::find_node;
  find.key = server.id().bytes();
  const Bytes fb = encode_message(find);
  Bytes find_frame = varint::encode(fb.size());
  find_frame.insert(find_frame.end(), fb.begin(), fb.end());
  two.insert(two.end(), find_frame.begin(), find_frame.end());
  raw->send(server.id(), two);
  ASSERT_TRUE(wait_reply());
  ASSERT_TRUE(replies.back().bytes);
  BytesView rest = *replies.back().bytes;
  auto first = decode_frame(rest, kDefaultMaxMessageSize);
  ASSERT_TRUE(first);
  auto second = decode_frame(rest.subspan(first->size), kDefaultMaxMessageSize);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->message.type, MessageType::ping);
  EXPECT_EQ(second->message.type, MessageType::find_node);
}

// What Kademlia asks the swarm to keep when it trims: the routing-table members nearest to
// this node, as many as a bucket holds, so a trimmed node still reaches its neighbourhood.
TEST_F(KadNetwork, ThePeersWorthKeepingAreTheClosestRoutingTableMembers) {
  KademliaConfig config = server_config();
  config.kbucket_size = 4;
  auto& n = add_node(config);
  EXPECT_TRUE(n.kad->peers_worth_keeping().empty());
  for (int i = 0; i < 60; ++i)
    n.kad->add_address(PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()),
                       Multiaddr::from_tcp("127.0.0.1", static_cast<uint16_t>(1000 + i)));
  const auto& table = n.kad->routing_table();
  std::vector<PeerId> members;
  for (size_t b : table.non_empty_buckets())
    for (const auto& e : table.bucket(b)) members.push_back(e.peer);
  ASSERT_GT(members.size(), 4u);
  const KadKey self = table.local_key();
  std::sort(members.begin(), members.end(), [&](const PeerId& x, const PeerId& y) {
    return self.distance(KadKey::from_peer(x)) < self.distance(KadKey::from_peer(y));
  });
  members.erase(members.begin() + 4, members.end());
  auto kept = n.kad->peers_worth_keeping();
  std::sort(kept.begin(), kept.end());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(kept, members);
}

TEST_F(KadNetwork, ClientUntilExternalAddressIsConfirmed) {
  KademliaConfig automatic = server_config();
  automatic.mode.reset();  // client until an external address is confirmed
  auto& a = add_node(automatic);
  auto& b = add_node();
  EXPECT_EQ(a.kad->mode(), Mode::client);

  // b cannot query a client: the protocol is not offered, and a stays out of b's table.
  b.kad->add_address(a.id(), a.addr());
  auto q = b.kad->get_closest_peers(to_bytes("x"));
  wait_query(b, q);
  EXPECT_FALSE(b.kad->routing_table().contains(a.id()));

  a.swarm->add_external_address(a.addr());
  ASSERT_TRUE(run_until([&] { return a.count<ModeChanged>() > 0; }));
  EXPECT_EQ(a.kad->mode(), Mode::server);
  // The open connection offers the protocol now, a moment after the switch: a request that
  // b sends before that is refused and drops a from b's table again, so b asks until one
  // gets through.
  ASSERT_TRUE(b.swarm->is_connected(a.id()));
  bool joined = false;
  for (int attempt = 0; attempt < 20 && !joined; ++attempt) {
    b.kad->add_address(a.id(), a.addr());
    wait_query(b, b.kad->get_closest_peers(to_bytes("x")));
    joined = run_until([&] { return b.kad->routing_table().contains(a.id()); }, std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(joined);
  EXPECT_TRUE(b.swarm->is_connected(a.id()));
}

TEST_F(KadNetwork, RecordsAndProviderRecordsAreRepublished) {
  KademliaConfig fast = server_config();
  fast.record_replication_interval = std::chrono::milliseconds(300);
  fast.provider_publication_interval = std::chrono::milliseconds(300);
  build_network(5, fast);
  // A record node 2 holds for someone else, known to nobody else yet.
  ASSERT_TRUE(node(2).kad->store().put(Record{to_bytes("kw:held"), to_bytes("v"), std::nullopt,
                                              Clock::now() + std::chrono::hours(1)}));
  auto start = node(3).kad->start_providing(to_bytes("chunk:p"));
  ASSERT_TRUE(start);
  wait_query(node(3), *start);
  node(1).kad->store().remove_provider(as_bytes("chunk:p"), node(3).id());
  EXPECT_TRUE(run_until([&] {
    const auto now = Clock::now();
    return node(1).kad->store().get(as_bytes("kw:held"), now).has_value() &&
           node(4).kad->store().get(as_bytes("kw:held"), now).has_value() &&
           !node(1).kad->store().providers(as_bytes("chunk:p"), now).empty();
  }, std::chrono::seconds(120)));
}

// A node that provides its full 1,024 keys and holds as many for others still takes a new
// announcement from a peer.
TEST_F(KadNetwork, AnnouncementsAreKeptWhenTheOwnProvidedKeysAreAtTheirCap) {
  build_network(2);
  auto& holder = node(0);
  const auto later = Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 1'024; ++i) {
    ASSERT_TRUE(holder.kad->store().add_provider({to_bytes("own" + std::to_string(i)), holder.id(), {}, later}));
    ASSERT_TRUE(holder.kad->store().add_provider({to_bytes("theirs" + std::to_string(i)), node(1).id(), {}, later}));
  }
  auto start = node(1).kad->start_providing(to_bytes("chunk:new"));
  ASSERT_TRUE(start);
  wait_query(node(1), *start);
  EXPECT_TRUE(run_until([&] { return !holder.kad->store().providers(as_bytes("chunk:new"), Clock::now()).empty(); }));
}

// Other peers' PUT_VALUEs neither replace the node's own records nor, however many come,
// make its own puts fail.
TEST_F(KadNetwork, PeersPutValuesNeitherReplaceOwnRecordsNorCrowdThemOut) {
  auto& n = add_node();
  ASSERT_TRUE(n.kad->put_record(record("manifest:mine", to_bytes("honest")), Quorum::one()));
  auto raw = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(raw && *raw) << (raw ? raw->error().full() : "no connection");

  Bytes poison;
  append_frame(poison, put_value("manifest:mine", to_bytes("lies")));
  auto refused = run_co(exchange(*(*raw)->stream, poison, 1));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "the node took another peer's record for its own key";

  Bytes junk;
  for (int i = 0; i < 1'100; ++i) append_frame(junk, put_value("junk:" + std::to_string(i), Bytes(100, 'j')));
  auto stream = run_co(reopen((*raw)->peer));
  ASSERT_TRUE(stream && *stream);
  // Past the peer's share its PUT_VALUEs are refused, which ends the stream.
  auto flood = run_co(exchange(***stream, junk, 1'100));
  ASSERT_TRUE(flood);
  EXPECT_FALSE(*flood);
  EXPECT_EQ(n.kad->store().remote_record_count(), n.kad->store().config().max_remote_records_per_peer);
  Bytes ask;
  append_frame(ask, request(MessageType::get_value, as_bytes("manifest:mine")));
  stream = run_co(reopen((*raw)->peer));
  ASSERT_TRUE(stream && *stream);
  auto answers = run_co(exchange(***stream, ask, 1));
  ASSERT_TRUE(answers && *answers) << (answers ? answers->error().full() : "no answers");
  // What the node tells others is its own record.
  const auto& got = (*answers)->back();
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->value, to_bytes("honest"));
  EXPECT_EQ(n.kad->store().get(as_bytes("manifest:mine"), Clock::now())->value, to_bytes("honest"));

  auto share = n.kad->put_record(record("manifest:next", to_bytes("v")), Quorum::one());
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_LE(n.kad->store().remote_record_count(), n.kad->store().config().max_remote_records);
}

// A peer writing large records past its connection's budget is served more slowly, alone:
// the debt it leaves in the total holds back no peer that asks little.
TEST_F(KadNetwork, AWriterPastItsBudgetIsSlowedAloneWhileALightPeerIsServed) {
  auto config = server_config();
  constexpr double kRate = 16 << 10, kBurst = 128 << 10;
  config.inbound_budget_per_connection = RateLimit{kRate, kBurst};
  config.inbound_budget_total = RateLimit{kRate, kBurst};
  auto& n = add_node(config);
  auto heavy = run_co(open_raw_kad(io_.get_executor(), n));
  auto light = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(heavy && *heavy && light && *light);

  // Each put costs about 120 kB (the request and its echo): two spend the burst and leave a
  // debt of about 110 kB, so the third is read about seven seconds later.
  struct Answers {
    std::vector<Clock::time_point> at;
    std::optional<Error> error;
  };
  auto answers = std::make_shared<Answers>();
  boost::asio::co_spawn(io_, [](ByteStreamPtr& s, std::shared_ptr<Answers> out) -> awaitable<void> {
    Bytes puts;
    for (int i = 0; i < 3; ++i) append_frame(puts, put_value("big:" + std::to_string(i), Bytes(60'000, 'v')));
    if (auto w = co_await s->write_all(puts); !w) {
      out->error = w.error();
      co_return;
    }
    while (out->at.size() < 3) {
      auto m = co_await read_message(*s, kDefaultMaxMessageSize);
      if (!m || !*m) {
        out->error = m ? Error(Errc::eof, "stream ended") : m.error();
        co_return;
      }
      out->at.push_back(Clock::now());
    }
  }((*heavy)->stream, answers), boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return answers->at.size() >= 2 || answers->error; }));
  ASSERT_FALSE(answers->error) << answers->error->full();

  Bytes ping;
  append_frame(ping, request(MessageType::ping, {}));
  auto pong = run_co(exchange(*(*light)->stream, ping, 1));
  ASSERT_TRUE(pong && *pong) << (pong ? pong->error().full() : "no answer");
  EXPECT_EQ(answers->at.size(), 2u) << "the light peer waited for the heavy one's debt";

  ASSERT_TRUE(run_until([&] { return answers->at.size() == 3 || answers->error; }));
  ASSERT_FALSE(answers->error) << answers->error->full();
  EXPECT_GE(answers->at[2] - answers->at[1], 5s) << "the third put was read before the debt was repaid";
}

// A Kademlia connection from a chosen loopback address (127.0.0.2 and up work on Linux
// without set-up), so that many connections come from many IPs.
struct RawKadFrom {
  MuxedConnection conn;
  ByteStreamPtr stream;
};

awaitable<Result<RawKadFrom>> open_raw_kad_from(boost::asio::any_io_executor ex, const KadNode& node,
                                                std::string local_ip) {
  namespace ip = boost::asio::ip;
  const auto target = node.addr().tcp_endpoint();
  if (!target) co_return fail(Errc::invalid_input, "node address is not tcp");
  ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(ip::tcp::v4(), ec);
  if (!ec) socket.bind(ip::tcp::endpoint(ip::make_address(local_ip), 0), ec);
  if (ec) co_return fail(Errc::io, "bind " + local_ip + ": " + ec.message());
  auto [connected] = co_await socket.async_connect(ip::tcp::endpoint(ip::make_address(target->ip), target->port),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (connected) co_return fail(Errc::io, "connect from " + local_ip + ": " + connected.message());
  RawConnection raw{std::make_unique<TcpStream>(std::move(socket)), Multiaddr::from_tcp(local_ip, 0), node.addr()};
  Upgrader upgrader(crypto::Ed25519Keypair::generate());
  LIBP2P_CO_TRY(auto conn, co_await upgrader.upgrade_outbound(std::move(raw), node.id(), ex));
  LIBP2P_CO_TRY(auto stream, co_await conn.session->open_stream());
  std::vector<std::string> wanted{kProtocolId};
  LIBP2P_CO_TRY(auto chosen, co_await multistream::select_outbound(*stream, wanted));
  (void)chosen;
  co_return RawKadFrom{std::move(conn), std::move(stream)};
}

// Many connections asking, each at its own pace, as much as its connection's budget allows.
struct Flood {
  size_t served = 0;  // bytes of requests and answers
  size_t running = 0;
  bool stop = false;
  std::optional<Error> error;
};

awaitable<void> pace_requests(ByteStream& s, Bytes ask, double bytes_per_second, std::shared_ptr<Flood> flood) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto start = Clock::now();
  double spent = 0;
  while (!flood->stop) {
    if (auto w = co_await s.write_all(ask); !w) {
      flood->error = w.error();
      break;
    }
    auto m = co_await read_message(s, kDefaultMaxMessageSize);
    if (!m || !*m) {
      if (!flood->stop) flood->error = m ? Error(Errc::eof, "stream ended") : m.error();
      break;
    }
    const size_t cost = ask.size() + encode_message(**m).size();
    flood->served += cost;
    spent += static_cast<double>(cost);
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spent / bytes_per_second));
    if (due > Clock::now()) {
      pause.expires_at(due);
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  --flood->running;
}

// Sixteen connections from sixteen IPs, each asking just under its own budget, together get
// no more than the total (and one burst); a peer that comes meanwhile is answered at once,
// and once they stop, what they left to repay is short.
TEST_F(KadNetwork, ManyPacedConnectionsGetNoMoreThanTheTotal) {
  auto config = server_config();
  constexpr double kOwnRate = 128 << 10, kTotalRate = 512 << 10, kTotalBurst = 512 << 10;
  config.inbound_budget_per_connection = RateLimit{kOwnRate, 512 << 10};
  config.inbound_budget_total = RateLimit{kTotalRate, kTotalBurst};
  auto& n = add_node(config);

  auto writer = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(writer && *writer);
  Bytes put;
  append_frame(put, put_value("manifest:large", Bytes(8'000, 'v')));
  auto stored = run_co(exchange(*(*writer)->stream, put, 1));
  ASSERT_TRUE(stored && *stored) << (stored ? stored->error().full() : "no answer");
  Bytes ask;
  append_frame(ask, request(MessageType::get_value, as_bytes("manifest:large")));

  constexpr int kConnections = 16;
  std::vector<RawKadFrom> flooders;
  for (int i = 0; i < kConnections; ++i) {
    auto c = run_co(open_raw_kad_from(io_.get_executor(), n, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(c && *c) << (c ? c->error().full() : "no connection");
    flooders.push_back(std::move(**c));
  }
  auto flood = std::make_shared<Flood>();
  for (auto& f : flooders) {
    ++flood->running;
    boost::asio::co_spawn(io_, pace_requests(*f.stream, ask, 0.95 * kOwnRate, flood), boost::asio::detached);
  }
  auto stop_flood = [&] {
    flood->stop = true;
    EXPECT_TRUE(run_until([&] { return flood->running == 0; }, std::chrono::seconds(60)));
  };

  // The first seconds spend the total's burst; from then on the total is all there is.
  const auto started = Clock::now();
  run_until([&] { return Clock::now() - started >= 2s || flood->error; }, std::chrono::seconds(10));
  const size_t before = flood->served;
  const auto from = Clock::now();
  run_until([&] { return Clock::now() - from >= 4s || flood->error; }, std::chrono::seconds(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double served = static_cast<double>(flood->served - before);
  EXPECT_FALSE(flood->error) << flood->error->full();
  RecordProperty("served_kib_per_second", static_cast<int>(served / seconds / 1024));
  // Each connection's allowance refills besides, and each may have one answer under way.
  const double allowance = kConnections * config.inbound_allowance_per_connection.per_second * seconds;
  const double under_way = kConnections * 10'000.0;
  EXPECT_LE(served, kTotalRate * seconds + kTotalBurst + allowance + under_way)
      << served / seconds / 1024 << " KiB/s served against a total of " << kTotalRate / 1024 << " KiB/s";

  // A peer that comes while the total is spent is answered from its allowance.
  auto honest = run_co(open_raw_kad_from(io_.get_executor(), n, "127.0.0.30"));
  ASSERT_TRUE(honest && *honest) << (honest ? honest->error().full() : "no connection");
  const auto asked = Clock::now();
  auto answer = run_co(exchange(*(*honest)->stream, ask, 1));
  const auto honest_wait = Clock::now() - asked;
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().full() : "no answer");
  ASSERT_TRUE((*answer)->back().record);
  EXPECT_LE(honest_wait, 1s) << "an honest request waited for the flood";

  // What the flood left to repay is about one burst of the total.
  stop_flood();
  const auto again = Clock::now();
  auto late = run_co(exchange(*flooders.front().stream, ask, 1));
  ASSERT_TRUE(late && *late) << (late ? late->error().full() : "no answer");
  EXPECT_LE(Clock::now() - again, 5s) << "the flood left a debt far above one burst";
  for (auto& f : flooders) f.conn.session->close();
  (*honest)->conn.session->close();
}

// What one IP has spent stays spent when it comes back on a fresh connection under a fresh
// peer id: a debt of its budget, or of its allowance while the total is in debt, holds the
// newcomer's requests back as it held the old connection's. Another IP is served meanwhile.
// The rates are so low that nothing is repaid while the test runs.
TEST_F(KadNetwork, AFreshConnectionAndIdentityFromTheSameIpInheritItsSpentBudget) {
  struct Case {
    const char* name;
    std::optional<RateLimit> per_connection, total;
    RateLimit allowance;
  };
  const Case cases[] = {
      {"the connection's budget", RateLimit{1, 32 << 10}, std::nullopt, RateLimit{4 << 10, 64 << 10}},
      {"the allowance past a spent total", std::nullopt, RateLimit{1, 32 << 10}, RateLimit{1, 8 << 10}},
  };
  int ip = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server_config();
    config.inbound_budget_per_connection = c.per_connection;
    config.inbound_budget_total = c.total;
    config.inbound_allowance_per_connection = c.allowance;
    config.inbound_budget_ips.covers_loopback = true;
    auto& n = add_node(config);
    const std::string spender_ip = "127.0.0." + std::to_string(ip++), other_ip = "127.0.0." + std::to_string(ip++);

    // One large put spends every bucket it is charged to, and leaves a debt.
    {
      auto first = run_co(open_raw_kad_from(io_.get_executor(), n, spender_ip));
      ASSERT_TRUE(first && *first) << (first ? first->error().full() : "no connection");
      Bytes put;
      append_frame(put, put_value("manifest:spent", Bytes(50'000, 'v')));
      auto stored = run_co(exchange(*(*first)->stream, put, 1));
      ASSERT_TRUE(stored && *stored) << (stored ? stored->error().full() : "no answer");
      (*first)->conn.session->close();
    }

    Bytes ping;
    append_frame(ping, request(MessageType::ping, {}));
    auto again = run_co(open_raw_kad_from(io_.get_executor(), n, spender_ip));
    ASSERT_TRUE(again && *again) << (again ? again->error().full() : "no connection");
    auto held = std::make_shared<std::optional<Result<std::vector<KadMessage>>>>();
    boost::asio::co_spawn(
        io_,
        [](ByteStream& s, Bytes ask, auto out) -> awaitable<void> { *out = co_await exchange(s, std::move(ask), 1); }(
            *(*again)->stream, ping, held),
        boost::asio::detached);

    // Asked after the newcomer, another IP is answered; the newcomer is still not.
    auto other = run_co(open_raw_kad_from(io_.get_executor(), n, other_ip));
    ASSERT_TRUE(other && *other) << (other ? other->error().full() : "no connection");
    auto answered = run_co(exchange(*(*other)->stream, ping, 1));
    ASSERT_TRUE(answered && *answered) << (answered ? answered->error().full() : "no answer");
    EXPECT_FALSE(run_until([&] { return held->has_value(); }, std::chrono::milliseconds(500)))
        << "a fresh connection from the spent IP was served at once";
    (*again)->conn.session->close();
    (*other)->conn.session->close();
    run_until([&] { return held->has_value(); });
  }
}

// A request costs what was read whether it is served or refused: refused requests that
// cost more than the connection's budget hold back its next request.
TEST_F(KadNetwork, RefusedRequestsAreChargedToTheConnection) {
  auto config = server_config();
  config.inbound_budget_per_connection = RateLimit{16 << 10, 32 << 10};
  auto& n = add_node(config);
  auto own = n.kad->put_record(record("manifest:owned", to_bytes("v")), Quorum::one());
  ASSERT_TRUE(own) << own.error().message();

  auto mismatched = [] {
    KadMessage m = put_value("manifest:a", Bytes(50'000, 'v'));
    m.record->key = to_bytes("manifest:b");
    return m;
  };
  auto garbage = [] {
    Bytes frame;
    varint::append(frame, 50'000);
    frame.insert(frame.end(), 50'000, 0xff);
    return frame;
  };
  struct Case {
    const char* name;
    Bytes frame;
  };
  std::vector<Case> cases;
  {
    Bytes f;
    append_frame(f, mismatched());
    cases.push_back({"record key unlike the request key", std::move(f)});
  }
  {
    Bytes f;
    append_frame(f, put_value("manifest:owned", Bytes(50'000, 'v')));
    cases.push_back({"a key the node owns", std::move(f)});
  }
  cases.push_back({"no message at all", garbage()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = run_co(open_raw_kad(io_.get_executor(), n));
    ASSERT_TRUE(raw && *raw);
    // Two refusals cost about 100 kB against a 32 kB burst: the debt left is at least one
    // burst, two seconds at this rate.
    for (int i = 0; i < 2; ++i) {
      ByteStreamPtr stream = std::move((*raw)->stream);
      if (i > 0) {
        auto next = run_co(reopen((*raw)->peer));
        ASSERT_TRUE(next && *next);
        stream = std::move(**next);
      }
      auto refused = run_co(exchange(*stream, c.frame, 1));
      ASSERT_TRUE(refused);
      EXPECT_FALSE(*refused) << "the request was served";
    }
    Bytes ping;
    append_frame(ping, request(MessageType::ping, {}));
    auto stream = run_co(reopen((*raw)->peer));
    ASSERT_TRUE(stream && *stream);
    const auto asked = Clock::now();
    auto pong = run_co(exchange(***stream, ping, 1));
    ASSERT_TRUE(pong && *pong) << (pong ? pong->error().full() : "no answer");
    EXPECT_GE(Clock::now() - asked, 1500ms) << "the refused requests cost nothing";
  }
}

// A burst of announcements far above what a peer serves at once: every provider record
// reaches every other peer (in a network smaller than k, every peer is among the closest),
// with the usual limit of 32 streams served at once and with a peer serving only two.
TEST_F(KadNetwork, AnnouncementBurstReachesEveryPeer) {
  struct Case {
    size_t keys;
    size_t peer_inbound_streams;
  };
  for (const Case c : {Case{300, 32}, Case{80, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.keys << " keys, " << c.peer_inbound_streams << " streams served at once");
    KademliaConfig config = server_config();
    config.max_inbound_streams = c.peer_inbound_streams;
    const size_t first = size();
    for (size_t i = 0; i < 3; ++i) add_node(config);
    // The three know each other before the burst, and only each other.
    for (size_t i = first; i < first + 3; ++i)
      for (size_t j = first; j < first + 3; ++j)
        if (i != j) node(i).kad->add_address(node(j).id(), node(j).addr());
    KadNode& provider = node(first + 2);
    ASSERT_TRUE(run_until([&] { return provider.kad->routing_table().size() == 2; }));

    std::vector<QueryId> queries;
    for (size_t k = 0; k < c.keys; ++k) {
      auto q = provider.kad->start_providing(to_bytes("chunk:burst" + std::to_string(first) + "-" + std::to_string(k)));
      ASSERT_TRUE(q) << q.error().full();
      queries.push_back(*q);
    }
    ASSERT_TRUE(run_until([&] {
      return std::all_of(queries.begin(), queries.end(), [&](QueryId q) { return provider.finished(q); });
    }, std::chrono::seconds(300)));
    // An announcement has no answer: the last ones may still be on their way when the
    // queries end.
    auto missing_at = [&](size_t i) {
      size_t missing = 0;
      for (size_t k = 0; k < c.keys; ++k) {
        const auto held = node(i).kad->store().providers(
            as_bytes("chunk:burst" + std::to_string(first) + "-" + std::to_string(k)), Clock::now());
        missing += std::none_of(held.begin(), held.end(), [&](const ProviderRecord& p) { return p.provider == provider.id(); });
      }
      return missing;
    };
    run_until([&] { return missing_at(first) + missing_at(first + 1) == 0; }, std::chrono::seconds(60));
    for (size_t i = first; i < first + 2; ++i) EXPECT_EQ(missing_at(i), 0u) << "provider records lost at peer " << i - first;
  }
}

// Announcements past the running bound wait, in order, and each says when it starts; all
// of them end, and no more than the bound ever run at once.
TEST_F(KadNetwork, ProviderAnnouncementsPastTheBoundWaitTheirTurn) {
  KademliaConfig config = server_config();
  config.max_running_provider_queries = 4;
  build_network(3, config);
  KadNode& provider = node(2);
  std::vector<QueryId> queries;
  std::vector<QueryId> waiting;
  for (int k = 0; k < 20; ++k) {
    auto q = provider.kad->start_providing(to_bytes("chunk:turn" + std::to_string(k)));
    ASSERT_TRUE(q);
    queries.push_back(*q);
    if (provider.kad->provide_waiting(*q)) waiting.push_back(*q);
  }
  EXPECT_EQ(waiting, std::vector<QueryId>(queries.begin() + 4, queries.end()));
  size_t most_running = 0;
  ASSERT_TRUE(run_until([&] {
    most_running = std::max(most_running, provider.kad->running_provider_queries());
    return std::all_of(queries.begin(), queries.end(), [&](QueryId q) { return provider.finished(q); });
  }, std::chrono::seconds(180)));
  EXPECT_LE(most_running, 4u);
  EXPECT_EQ(provider.kad->waiting_provider_queries(), 0u);

  // Every waiting one was reported started, in order, before any report of its own.
  std::vector<QueryId> started;
  for (const auto& e : provider.events) {
    if (auto* s = std::get_if<ProvidingStarted>(&e)) started.push_back(s->id);
    if (auto* p = std::get_if<OutboundQueryProgressed>(&e))
      if (std::find(waiting.begin(), waiting.end(), p->id) != waiting.end())
        EXPECT_NE(std::find(started.begin(), started.end(), p->id), started.end()) << p->id.debug();
  }
  EXPECT_EQ(started, waiting);
  for (auto q : queries) {
    const auto reports = provider.progress(q);
    const auto* sp = as<query_result::StartProviding>(reports.back());
    ASSERT_TRUE(sp);
    EXPECT_TRUE(sp->result) << q.debug();
  }
}

// A flood of ADD_PROVIDERs for keys nobody asks for leaves the keys asked for, the node's
// own keys and room for new announcements.
TEST_F(KadNetwork, ProviderFloodKeepsAskedOwnAndNewKeys) {
  KademliaConfig c = server_config();
  c.store.max_remote_provider_keys = 100;
  auto& n = add_node(c);
  ASSERT_TRUE(n.kad->start_providing(to_bytes("chunk:own")));
  auto flooder = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(flooder && *flooder);
  const PeerId fid = (*flooder)->id;

  Bytes first;
  append_frame(first, add_provider("chunk:asked", fid));
  append_frame(first, request(MessageType::get_providers, as_bytes("chunk:asked")));
  auto announced = run_co(exchange(*(*flooder)->stream, first, 1));
  ASSERT_TRUE(announced && *announced);
  // Asked for by someone else: the announcer's own asks do not count.
  auto asker = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(asker && *asker);
  Bytes ask;
  append_frame(ask, request(MessageType::get_providers, as_bytes("chunk:asked")));
  auto asked = run_co(exchange(*(*asker)->stream, ask, 1));
  ASSERT_TRUE(asked && *asked);
  ASSERT_TRUE(names((*asked)->front().provider_peers, fid));

  Bytes flood;
  for (int i = 0; i < 1'000; ++i) append_frame(flood, add_provider("chunk:junk" + std::to_string(i), fid));
  append_frame(flood, request(MessageType::get_providers, as_bytes("chunk:asked")));
  auto after = run_co(exchange(*(*flooder)->stream, flood, 1));
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE(names((*after)->front().provider_peers, fid)) << "the key asked for was pushed out";

  auto honest = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(honest && *honest);
  Bytes announce;
  append_frame(announce, add_provider("chunk:new", (*honest)->id));
  append_frame(announce, request(MessageType::get_providers, as_bytes("chunk:new")));
  auto found = run_co(exchange(*(*honest)->stream, announce, 1));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(names((*found)->front().provider_peers, (*honest)->id)) << "a new announcement was turned away";

  const auto own = n.kad->store().providers(as_bytes("chunk:own"), Clock::now());
  EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const ProviderRecord& p) { return p.provider == n.id(); }));
  EXPECT_LE(n.kad->store().remote_provider_key_count(), 100u);
}

// A peer that names a thousand addresses keeps its newest few in the routing table, and
// answers that name it still go out, as do answers naming peers with huge addresses.
TEST_F(KadNetwork, PeersWithManyOrHugeAddressesKeepAnswersUnderTheWriteLimit) {
  KademliaConfig c = server_config();
  c.bootstrap_after_new_peers = std::chrono::hours(1);  // no dials of the made-up peers
  c.bootstrap_interval = std::chrono::hours(1);
  auto& n = add_node(c);
  const auto named = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  const auto huge = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  auto dns = [](const std::string& name, int port) {
    return *Multiaddr::parse("/dns4/" + name + "/tcp/" + std::to_string(port));
  };
  std::vector<Multiaddr> flood;
  for (int i = 0; i < 1'000; ++i) flood.push_back(dns(std::string(200, 'a') + std::to_string(i), 4'001));
  // As identify hands over a listen-address list: one address at a time.
  for (const auto& a : flood) n.kad->add_address(named, a);
  for (int i = 0; i < 8; ++i) n.kad->add_address(huge, dns(std::string(12'000, 'b'), 1 + i));
  const auto entry = n.kad->routing_table().find(named);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->addresses, std::vector<Multiaddr>(flood.end() - 8, flood.end()));

  auto raw = run_co(open_raw_kad(io_.get_executor(), n));
  ASSERT_TRUE(raw && *raw);
  Bytes find;
  append_frame(find, request(MessageType::find_node, named.bytes()));
  auto answer = run_co(exchange(*(*raw)->stream, find, 1));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().full();
  const auto& peers = (*answer)->front().closer_peers;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const KadPeer& p) { return p.id == named; });
  ASSERT_NE(it, peers.end());
  EXPECT_EQ(it->addresses, entry->addresses);
  EXPECT_LE(encode_message((*answer)->front()).size(), kDefaultMaxMessageSize);
}

TEST_F(KadNetwork, TwentyFiveNodes) {
  // Only the fixture's bootstraps: the ones that new routing entries start add nothing once
  // the first node knows everyone, and they cost twenty-five swarms on one thread dearly.
  KademliaConfig config = server_config();
  config.bootstrap_after_new_peers = std::chrono::hours(1);
  build_network(25, config);
  auto& pub = node(0);

  // A majority quorum (11 of 20) is reached, and every node reads the record.
  auto put = pub.kad->put_record(record("manifest:f1", to_bytes("manifest body")), Quorum::majority());
  ASSERT_TRUE(put);
  const auto outcome = put_outcome(wait_query(pub, *put));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  std::vector<std::pair<KadNode*, QueryId>> gets;
  for (size_t i = 1; i < size(); ++i) gets.emplace_back(&node(i), node(i).kad->get_record(to_bytes("manifest:f1")));
  for (auto& [n, q] : gets) {
    auto rec = first_record(wait_query(*n, q));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->record.value, to_bytes("manifest body"));
  }

  // Too large for any store: refused at once.
  auto too_big = node(3).kad->put_record(record("manifest:huge", Bytes(66'560, 0)), Quorum::majority());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "ValueTooLarge");

  // A value far above 16 KiB is stored remotely and read back from other peers.
  Bytes big(60'000, 0x42);
  auto big_put = node(7).kad->put_record(record("manifest:f2", big), Quorum::majority());
  ASSERT_TRUE(big_put);
  ASSERT_TRUE(put_outcome(wait_query(node(7), *big_put)).has_value());
  node(12).kad->store().remove(as_bytes("manifest:f2"));
  auto big_rec = first_record(wait_query(node(12), node(12).kad->get_record(to_bytes("manifest:f2"))));
  ASSERT_TRUE(big_rec);
  EXPECT_TRUE(big_rec->peer);
  EXPECT_EQ(big_rec->record.value, big);

  // Providers are found from the far side of the network.
  auto start = node(5).kad->start_providing(to_bytes("chunk:c1"));
  ASSERT_TRUE(start);
  wait_query(node(5), *start);
  auto found = providers_found(wait_query(node(17), node(17).kad->get_providers(to_bytes("chunk:c1"))));
  EXPECT_NE(std::find(found.begin(), found.end(), node(5).id()), found.end());

  // A key nobody holds ends absent, not timed out.
  auto missing = wait_query(node(20), node(20).kad->get_record(to_bytes("manifest:nobody")));
  const auto* g = as<query_result::GetRecord>(missing.back());
  ASSERT_TRUE(g && !g->result);
  EXPECT_EQ(g->result.error().kind, GetRecordError::Kind::not_found);
}

}  // namespace
}  // namespace libp2p::kad
