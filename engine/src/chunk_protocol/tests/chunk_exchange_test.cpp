// The real chunk member between swarms on 127.0.0.1: a full chunk crosses, peers that
// answer broken frames or speak another protocol fail the request with the texts the retry
// policy reads, and a peer that asks without reading costs at most its connection's budget.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/chunk_protocol/chunk_retry.hpp"
#include "engine/src/chunk_protocol/chunk_serving.hpp"
#include "engine/src/chunk_protocol/tests/log_capture.hpp"
#include "engine/src/chunk_protocol/tests/test_bytes.hpp"
#include "libp2p/protocols/request_response/frame.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace vorsel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rr = libp2p::request_response;
using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::PeerId;

const std::string kExchangedId = "5b2f0e4c9a8d7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa9988";

// Reads frames like any peer but writes whatever bytes it is given, unframed: a peer that
// lies about lengths or cuts its answer short.
class RawCodec final : public rr::Codec<Bytes, Bytes> {
 public:
  libp2p::awaitable<rr::IoResult<Bytes>> read_request(const std::string&, libp2p::ByteStream& s) override {
    return rr::read_frame(s, 1 << 20, "request");
  }
  libp2p::awaitable<rr::IoResult<Bytes>> read_response(const std::string&, libp2p::ByteStream& s) override {
    return rr::read_frame(s, 1 << 20, "response");
  }
  libp2p::awaitable<rr::IoResult<void>> write_request(const std::string&, libp2p::ByteStream& s, Bytes raw) override {
    co_return co_await write_raw(s, std::move(raw));
  }
  libp2p::awaitable<rr::IoResult<void>> write_response(const std::string&, libp2p::ByteStream& s, Bytes raw) override {
    co_return co_await write_raw(s, std::move(raw));
  }

 private:
  static libp2p::awaitable<rr::IoResult<void>> write_raw(libp2p::ByteStream& s, Bytes raw) {
    auto w = co_await s.write_all(raw);
    if (!w) co_return std::unexpected(rr::IoError::from_stream_error(w.error()));
    co_return rr::IoResult<void>{};
  }
};
using RawBehaviour = rr::Behaviour<Bytes, Bytes>;

template <class Member>
struct Peer {
  using EventType = typename Member::EventType;
  std::shared_ptr<Member> member;
  std::unique_ptr<libp2p::swarm::Swarm> swarm;
  libp2p::Multiaddr addr;
  std::vector<EventType> events;
  std::function<void(EventType&)> on_event = [](EventType&) {};

  Peer(asio::io_context& io, std::shared_ptr<Member> m) : member(std::move(m)) {
    std::vector<libp2p::swarm::NetworkBehaviourPtr> members{member};
    swarm = std::make_unique<libp2p::swarm::Swarm>(io.get_executor(), libp2p::crypto::Ed25519Keypair::generate(),
                                                   std::move(members));
  }
  PeerId id() const { return swarm->local_peer_id(); }
  bool listen() { return bool(swarm->listen_on(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))); }
  void drain() {
    while (auto ev = swarm->try_next_event()) {
      if (auto* a = std::get_if<libp2p::swarm::NewListenAddr>(&*ev)) addr = a->address;
      if (auto* b = std::get_if<libp2p::swarm::BehaviourEvent>(&*ev)) {
        auto e = std::any_cast<EventType>(b->event);
        on_event(e);
        events.push_back(std::move(e));
      }
    }
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
};

class ChunkExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    chunks_ = fs::temp_directory_path() / ("chunk-exchange-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::random_device{}()));
    fs::create_directories(chunks_);
  }
  void TearDown() override {
    // Swarms go first, with the io_context stopped, then their goodbyes run out.
    for (auto& d : drains_) d = nullptr;
    chunk_peers_.clear();
    raw_peers_.clear();
    io_.restart();
    io_.run_for(200ms);
    std::error_code ec;
    fs::remove_all(chunks_, ec);
  }

  // A random full-size chunk stored under kExchangedId for the serving code.
  Bytes write_random_chunk() {
    Bytes chunk(262144);
    std::mt19937 rng(11);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    std::ofstream f(chunks_ / (kExchangedId + ".bin"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    return chunk;
  }

  Peer<ChunkBehaviour>& chunk_peer(const ChunkBehaviourConfig& config = {}) {
    chunk_peers_.push_back(std::make_unique<Peer<ChunkBehaviour>>(io_, create_chunk_behaviour(config)));
    auto* p = chunk_peers_.back().get();
    drains_.push_back([p] { p->drain(); });
    return *p;
  }
  Peer<RawBehaviour>& raw_peer(std::string protocol) {
    rr::RequestResponseConfig cfg;
    cfg.protocols.push_back({std::move(protocol), rr::ProtocolSupport::Full});
    raw_peers_.push_back(
        std::make_unique<Peer<RawBehaviour>>(io_, std::make_shared<RawBehaviour>(std::make_shared<RawCodec>(), cfg)));
    auto* p = raw_peers_.back().get();
    drains_.push_back([p] { p->drain(); });
    return *p;
  }

  // `server` answers every chunk request from the store, counting them in `served`.
  void serve_chunks(Peer<ChunkBehaviour>& server, std::size_t& served) {
    server.on_event = [this, &server, &served](ChunkEvent& e) {
      if (auto* r = std::get_if<ChunkInboundRequest>(&e)) {
        ++served;
        answer_chunk_request(*server.member, *r, chunks_);
      }
    };
  }

  // `server` listens on loopback; true once its address is known.
  template <class Server>
  asio::awaitable<bool> listening(Server& server) {
    EXPECT_TRUE(server.listen());
    co_return co_await until([&] { return !server.addr.empty(); });
  }

  // A hostile peer connected to `server`; null (and a failure) when it cannot connect.
  asio::awaitable<std::shared_ptr<libp2p::test::RawPeer>> hostile_peer(Peer<ChunkBehaviour>& server) {
    auto peer = co_await libp2p::test::RawPeer::connect(io_.get_executor(), server.addr);
    if (!peer) {
      ADD_FAILURE() << peer.error().full();
      co_return nullptr;
    }
    co_return std::move(*peer);
  }

  // A hostile peer's request for kExchangedId on a fresh stream, which it then never reads; null
  // (and a failure) when the stream cannot be had.
  static asio::awaitable<libp2p::ByteStreamPtr> ask_without_reading(libp2p::test::RawPeer& peer) {
    auto s = co_await peer.open(std::string(kChunkProtocolId));
    if (!s) {
      ADD_FAILURE() << s.error().full();
      co_return nullptr;
    }
    const Bytes request = *encode_chunk_request(ChunkRequest{kExchangedId});
    const auto written = co_await rr::write_frame(**s, request);
    EXPECT_TRUE(written);
    EXPECT_TRUE(co_await (*s)->close_write());
    co_return std::move(*s);
  }

  // A peer on its own connection asks `server` for kExchangedId and gets `chunk` in full.
  asio::awaitable<void> expect_served_in_full(Peer<ChunkBehaviour>& honest, Peer<ChunkBehaviour>& server,
                                              const Bytes& chunk) {
    honest.member->add_address(server.id(), server.addr);
    auto id = honest.member->send_request(server.id(), ChunkRequest{kExchangedId});
    EXPECT_TRUE(co_await until([&] { return !honest.all<ChunkResponseReceived>().empty(); }));
    for (auto& r : honest.all<ChunkResponseReceived>()) {
      EXPECT_EQ(r.request_id, id);
      EXPECT_TRUE(r.response.found);
      EXPECT_EQ(r.response.data, chunk);
    }
  }

  // Past its allowance: `peer`'s next request is answered busy with no chunk read (`served`
  // stays at `allowed`), while a peer on its own connection is still served in full.
  // One more request from `peer` is answered busy.
  static asio::awaitable<void> expect_answered_busy(libp2p::test::RawPeer& peer) {
    auto s = co_await ask_without_reading(peer);
    if (!s) co_return ADD_FAILURE() << "last stream";
    auto answer = co_await rr::read_frame(*s, 307200, "response");
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(decode_chunk_response(*answer), chunk_busy_response());
    }
  }

  asio::awaitable<void> expect_busy_past_allowance(libp2p::test::RawPeer& peer, const std::size_t& served,
                                                   std::size_t allowed, Peer<ChunkBehaviour>& honest,
                                                   Peer<ChunkBehaviour>& server, const Bytes& chunk) {
    co_await expect_answered_busy(peer);
    EXPECT_EQ(served, allowed) << "a chunk was read for a peer past its allowance";
    co_await expect_served_in_full(honest, server, chunk);
  }

  // Drives every swarm until `done` holds (false after the safety limit).
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      for (auto& d : drains_)
        if (d) d();
      if (done()) co_return true;
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  template <class Body>
  void run(Body body) {
    bool finished = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      finished = true;
      if (e) ADD_FAILURE() << "test body threw";
      io_.stop();
    });
    io_.run_for(60s);
    EXPECT_TRUE(finished) << "exchange did not finish";
  }

  // One request from `client` to `peer`; the failure's debug text, or "" on a response.
  template <class Server>
  asio::awaitable<std::string> failure_of_request(Peer<ChunkBehaviour>& client, Server& server) {
    client.member->add_address(server.id(), server.addr);
    auto id = client.member->send_request(server.id(), ChunkRequest{kExchangedId});
    auto settled = [&] {
      for (auto& f : client.template all<rr::OutboundFailureEvent>())
        if (f.request_id == id) return true;
      for (auto& r : client.template all<ChunkResponseReceived>())
        if (r.request_id == id) return true;
      return false;
    };
    if (!co_await until(settled)) co_return "no outcome";
    for (auto& f : client.template all<rr::OutboundFailureEvent>())
      if (f.request_id == id) co_return f.error.debug();
    co_return "";
  }

  asio::io_context io_;
  fs::path chunks_;
  std::vector<std::function<void()>> drains_;
  std::vector<std::unique_ptr<Peer<ChunkBehaviour>>> chunk_peers_;
  std::vector<std::unique_ptr<Peer<RawBehaviour>>> raw_peers_;
  test::LogCapture logs_;
};

TEST_F(ChunkExchange, FullChunkAndNotFoundAnswersCrossBetweenSwarms) {
  const Bytes chunk = write_random_chunk();
  auto& server = chunk_peer();
  auto& client = chunk_peer();
  server.on_event = [&](ChunkEvent& e) {
    if (auto* r = std::get_if<ChunkInboundRequest>(&e)) answer_chunk_request(*server.member, *r, chunks_);
    if (auto* s = std::get_if<rr::ResponseSentEvent>(&e)) log_chunk_response_sent(s->peer);
  };
  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    client.member->add_address(server.id(), server.addr);
    auto full = client.member->send_request(server.id(), ChunkRequest{kExchangedId});
    auto absent = client.member->send_request(server.id(), ChunkRequest{std::string(64, 'e')});
    auto hostile_id = client.member->send_request(server.id(), ChunkRequest{"../" + kExchangedId});
    EXPECT_TRUE(co_await until([&] { return client.all<ChunkResponseReceived>().size() == 3; }));

    std::map<std::uint64_t, ChunkResponse> got;
    for (auto& r : client.all<ChunkResponseReceived>()) got[r.request_id.value] = r.response;
    EXPECT_TRUE(got[full.value].found);
    EXPECT_EQ(got[full.value].data, chunk);  // all 262,144 bytes, unchanged
    EXPECT_EQ(got[absent.value], (ChunkResponse{false, {}, std::string("chunk not found")}));
    EXPECT_EQ(got[hostile_id.value], (ChunkResponse{false, {}, std::string("chunk not found")}));
    EXPECT_TRUE(client.all<rr::OutboundFailureEvent>().empty());
    EXPECT_TRUE(co_await until([&] { return server.all<rr::ResponseSentEvent>().size() == 3; }));
  });
  auto infos = logs_.messages(log::Level::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "[dht] serving chunk " + kExchangedId + " to " + client.id().to_string() + " (262144 bytes)"),
            infos.end());
}

TEST_F(ChunkExchange, BrokenAnswersAndForeignPeersFailWithTheirTexts) {
  auto& client = chunk_peer();
  auto& liar = raw_peer(std::string(kChunkProtocolId));
  auto& stranger = raw_peer("/other/1.0.0");
  std::deque<Bytes> answers;
  liar.on_event = [&](RawBehaviour::EventType& e) {
    if (auto* r = std::get_if<rr::InboundRequest<Bytes, Bytes>>(&e)) {
      EXPECT_EQ(r->request, *encode_chunk_request(ChunkRequest{kExchangedId}));  // the canonical body arrived
      Bytes answer = std::move(answers.front());
      answers.pop_front();
      liar.member->send_response(*r->channel, std::move(answer));
    }
  };
  struct Case {
    const char* name;
    Bytes answer;
    std::string failure;
    bool retried;
  } cases[] = {
      {"cut short", test::concat(test::be32(262169), Bytes(1000, 0x41)), "Io(Kind(UnexpectedEof))", false},
      {"too large", test::concat(test::be32(307201), Bytes(16, 0)),
       "Io(Custom { kind: InvalidData, error: \"response too large: 307201 > 307200\" })", true},
      {"undecodable", test::concat(test::be32(1), test::hex("01")),
       "Io(Custom { kind: InvalidData, error: \"CBOR decode error: invalid type: unsigned integer, expected struct "
       "ChunkResponse at offset 0\" })",
       true},
  };
  for (auto& c : cases) answers.push_back(c.answer);

  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(liar.listen());
    EXPECT_TRUE(stranger.listen());
    if (!co_await until([&] { return !liar.addr.empty() && !stranger.addr.empty(); }))
      co_return;
    for (auto& c : cases) {
      auto failure = co_await failure_of_request(client, liar);
      EXPECT_EQ(failure, c.failure) << c.name;
      EXPECT_EQ(is_retryable_chunk_error("request failed: " + failure), c.retried) << c.name;
    }
    auto foreign = co_await failure_of_request(client, stranger);
    EXPECT_EQ(foreign, "UnsupportedProtocols");
    EXPECT_FALSE(is_retryable_chunk_error("request failed: " + foreign));
  });
}

TEST_F(ChunkExchange, OversizedRequestIsRefusedByTheServerFromItsLength) {
  auto& server = chunk_peer();
  auto& liar = raw_peer(std::string(kChunkProtocolId));
  bool asked = false;
  server.on_event = [&](ChunkEvent& e) {
    if (std::get_if<ChunkInboundRequest>(&e)) asked = true;
    if (auto* f = std::get_if<rr::InboundFailureEvent>(&e)) log_inbound_chunk_failure(f->peer, f->error);
  };
  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    liar.member->add_address(server.id(), server.addr);
    liar.member->send_request(server.id(), test::concat(test::be32(257), Bytes(257, 0x61)));
    EXPECT_TRUE(co_await until([&] {
      return !server.all<rr::InboundFailureEvent>().empty() && !liar.all<rr::OutboundFailureEvent>().empty();
    }));
  });
  EXPECT_FALSE(asked);
  auto debugs = logs_.messages(log::Level::debug);
  EXPECT_NE(std::find(debugs.begin(), debugs.end(),
                      "[dht] inbound chunk request from " + liar.id().to_string() +
                          " failed: Io(Custom { kind: InvalidData, error: \"request too large: 257 > 256\" })"),
            debugs.end());
}

// A peer that asks for a whole chunk on every stream it may open and never reads an answer:
// the requests it can make us accept are bounded by its connection's share of the budget; the
// requests past it get the busy answer at once (never reaching the serving code, so no chunk
// is read for them). Of those accepted, only the few a fresh connection may have under way at
// once are served; the rest wait their turn unread. An honest peer on another connection
// still gets its chunk.
TEST_F(ChunkExchange, PeerThatNeverReadsHoldsNoMoreThanItsConnectionsBudget) {
  const Bytes chunk = write_random_chunk();
  ChunkBehaviourConfig config;
  config.response_stall_timeout = 0ms;  // no answer ends and hands its turn on during the test
  auto& server = chunk_peer(config);
  auto& honest = chunk_peer();
  std::size_t served = 0;
  serve_chunks(server, served);
  const std::size_t per_connection = config.inbound_budget.max_bytes_per_connection;
  const std::size_t held_at_most = per_connection / kFullChunkAnswerFrameBytes;
  const std::size_t under_way =
      std::min({held_at_most, config.max_answers_per_connection, config.first_answers_per_connection});
  ASSERT_LT(under_way, held_at_most);
  constexpr std::size_t kFlood = 100;  // every stream the member admits at once

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    auto flooder = co_await hostile_peer(server);
    if (!flooder) co_return;
    std::vector<libp2p::ByteStreamPtr> unread;
    for (std::size_t i = 0; i < kFlood; ++i) {
      unread.push_back(co_await ask_without_reading(*flooder));
      if (!unread.back()) co_return;
    }
    const auto& budget = server.member->inbound_budget();
    EXPECT_TRUE(co_await until([&] { return budget.refused() == kFlood - held_at_most && served == under_way; }))
        << "refused " << budget.refused() << ", served " << served;

    // One more request past the budget: answered busy while the others still wait.
    auto extra = co_await ask_without_reading(*flooder);
    if (!extra) co_return;
    auto answer = co_await rr::read_frame(*extra, 307200, "response");
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(decode_chunk_response(*answer), chunk_busy_response());
    }

    // A peer on its own connection is served in full meanwhile.
    co_await expect_served_in_full(honest, server, chunk);

    EXPECT_LE(budget.peak_reserved_per_connection(), per_connection);
    EXPECT_LE(budget.peak_reserved(), per_connection + kFullChunkAnswerFrameBytes);
    EXPECT_EQ(budget.refused(), kFlood - held_at_most + 1);
    EXPECT_EQ(served, under_way + 1);  // no chunk was read for a refused or a waiting request
    flooder->close();
  });
}

// Peers on several connections that each hold their connection's whole share without reading
// fill the member's total between them. An honest peer on its own connection, below its fair
// share, is still answered: the hog holding the most gives up its oldest answer (reset).
TEST_F(ChunkExchange, HonestPeerIsAnsweredWhileHogsHoldTheWholeBudget) {
  const Bytes chunk = write_random_chunk();
  ChunkBehaviourConfig config;
  config.response_stall_timeout = 0ms;  // only the reclaim makes room here
  constexpr std::size_t kPerConnection = 3, kHogs = 2;
  config.inbound_budget.max_bytes_per_connection = kPerConnection * kFullChunkAnswerFrameBytes;
  config.inbound_budget.max_bytes_total = kHogs * kPerConnection * kFullChunkAnswerFrameBytes;
  auto& server = chunk_peer(config);
  auto& honest = chunk_peer();
  std::size_t served = 0;
  serve_chunks(server, served);

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    std::vector<std::shared_ptr<libp2p::test::RawPeer>> hogs;
    std::vector<libp2p::ByteStreamPtr> unread;
    for (std::size_t h = 0; h < kHogs; ++h) {
      auto hog = co_await hostile_peer(server);
      if (!hog) co_return;
      hogs.push_back(hog);
      for (std::size_t i = 0; i < kPerConnection; ++i) {
        unread.push_back(co_await ask_without_reading(*hog));
        if (!unread.back()) co_return;
      }
    }
    const auto& budget = server.member->inbound_budget();
    EXPECT_TRUE(co_await until([&] { return served == kHogs * kPerConnection; })) << "served " << served;
    EXPECT_EQ(budget.reserved(), budget.limits().max_bytes_total);

    co_await expect_served_in_full(honest, server, chunk);
    EXPECT_EQ(budget.reclaimed(), 1u);

    // The answer given up is reset, and nothing else ended.
    EXPECT_TRUE(co_await until([&] { return !server.all<rr::InboundFailureEvent>().empty(); }));
    const auto failures = server.all<rr::InboundFailureEvent>();
    EXPECT_EQ(failures.size(), 1u);
    for (auto& f : failures) EXPECT_EQ(f.error.debug(), "Io(Kind(ConnectionReset))");
    EXPECT_LE(budget.peak_reserved(), budget.limits().max_bytes_total);
    EXPECT_EQ(served, kHogs * kPerConnection + 1);
    for (auto& h : hogs) h->close();
  });
}

// Answers the requester never reads are reset once no byte of them went out for the stall
// time-out, and their bytes go back to the budget long before the request time-out.
TEST_F(ChunkExchange, AnswerNobodyReadsIsResetAfterTheStallTimeout) {
  write_random_chunk();
  ChunkBehaviourConfig config;
  config.response_stall_timeout = 200ms;
  auto& server = chunk_peer(config);
  std::size_t served = 0;
  serve_chunks(server, served);
  constexpr std::size_t kStreams = 3;

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    auto hog = co_await hostile_peer(server);
    if (!hog) co_return;
    std::vector<libp2p::ByteStreamPtr> unread;
    for (std::size_t i = 0; i < kStreams; ++i) {
      unread.push_back(co_await ask_without_reading(*hog));
      if (!unread.back()) co_return;
    }
    const auto& budget = server.member->inbound_budget();
    EXPECT_TRUE(co_await until([&] {
      return served == kStreams && server.all<rr::InboundFailureEvent>().size() == kStreams && budget.reserved() == 0;
    })) << "served " << served << ", reserved " << budget.reserved();
    for (auto& f : server.all<rr::InboundFailureEvent>()) EXPECT_EQ(f.error.debug(), "Timeout");
    EXPECT_TRUE(server.all<rr::ResponseSentEvent>().empty());
    // The requester sees its answer cut off.
    auto answer = co_await rr::read_frame(*unread[0], 307200, "response");
    EXPECT_FALSE(answer);
    hog->close();
  });
}

// A peer that asks for chunks and resets each answer while it is being written makes us read
// and send chunks for nothing: past its allowance of dropped answers its requests are
// answered busy without a chunk read, while a peer on another connection is served.
TEST_F(ChunkExchange, AskerThatDropsItsAnswersIsAnsweredBusyWithoutAChunkRead) {
  const Bytes chunk = write_random_chunk();
  ChunkBehaviourConfig config;
  constexpr std::size_t kAllowed = 2;
  config.abandoned_responses = libp2p::RateLimit{.per_second = 0.001, .burst = kAllowed};  // no refill meanwhile
  auto& server = chunk_peer(config);
  auto& honest = chunk_peer();
  std::size_t served = 0;
  serve_chunks(server, served);

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    auto dropper = co_await hostile_peer(server);
    if (!dropper) co_return;
    // An answer is larger than the stream's window: unread, its write waits until the reset.
    for (std::size_t i = 0; i < kAllowed; ++i) {
      auto s = co_await ask_without_reading(*dropper);
      if (!s) co_return ADD_FAILURE() << "stream " << i;
      EXPECT_TRUE(co_await until([&] { return served == i + 1; }));
      s->reset();
      EXPECT_TRUE(co_await until([&] { return server.all<rr::InboundFailureEvent>().size() == i + 1; }));
    }
    co_await expect_busy_past_allowance(*dropper, served, kAllowed, honest, server, chunk);
    dropper->close();
  });
}

// A fresh connection has few answers under way at once; each answer its peer takes to the
// end allows one more, each it leaves unread one less.
TEST_F(ChunkExchange, AnswersUnderWayFollowWhatThePeerTakes) {
  const Bytes chunk = write_random_chunk();
  ChunkBehaviourConfig config;
  config.response_stall_timeout = 0ms;  // no answer ends unless the peer ends it
  config.first_answers_per_connection = 2;
  config.max_answers_per_connection = 8;
  auto& server = chunk_peer(config);
  auto& honest = chunk_peer();
  std::size_t served = 0;
  serve_chunks(server, served);

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    auto peer = co_await hostile_peer(server);
    if (!peer) co_return;
    std::vector<libp2p::ByteStreamPtr> s;
    auto ask = [&]() -> asio::awaitable<bool> {
      s.push_back(co_await ask_without_reading(*peer));
      co_return bool(s.back());
    };
    for (int i = 0; i < 3; ++i)
      if (!co_await ask()) co_return ADD_FAILURE() << "stream " << i;
    EXPECT_TRUE(co_await until([&] { return served == 2; })) << served;

    // The first answer taken: the waiting request is served, and one more may be under way.
    EXPECT_TRUE(co_await rr::read_frame(*s[0], 307200, "response"));
    EXPECT_TRUE(co_await until([&] { return served == 3 && !server.all<rr::ResponseSentEvent>().empty(); }));
    if (!co_await ask()) co_return ADD_FAILURE() << "stream 3";
    EXPECT_TRUE(co_await until([&] { return served == 4; })) << served;

    // Three under way (the second, third and fourth). One left unread (reset): two under way
    // at most now, and two are, so two more requests both wait.
    s[1]->reset();
    EXPECT_TRUE(co_await until([&] { return server.all<rr::InboundFailureEvent>().size() == 1; }));
    for (int i = 0; i < 2; ++i)
      if (!co_await ask()) co_return ADD_FAILURE() << "late stream " << i;
    const auto& budget = server.member->inbound_budget();
    EXPECT_TRUE(co_await until([&] { return budget.reserved() == 4 * kFullChunkAnswerFrameBytes; }))
        << "served " << served << ", reserved " << budget.reserved();
    // Another peer's request comes to the serving code after anything handed on before it.
    co_await expect_served_in_full(honest, server, chunk);
    EXPECT_EQ(served, 5u) << "more answers under way than the peer has earned";
    peer->close();
  });
}

// Answers still being written count against the same allowance: a peer that asks and reads
// nothing, dropping no stream, has no more chunks read for it than it may leave unread.
TEST_F(ChunkExchange, AnswersUnderWayCountAgainstWhatAPeerMayLeaveUnread) {
  const Bytes chunk = write_random_chunk();
  ChunkBehaviourConfig config;
  constexpr std::size_t kAllowed = 2;
  config.abandoned_responses = libp2p::RateLimit{.per_second = 0.001, .burst = kAllowed};  // no refill meanwhile
  auto& server = chunk_peer(config);
  auto& honest = chunk_peer();
  std::size_t served = 0;
  serve_chunks(server, served);

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    auto hog = co_await hostile_peer(server);
    if (!hog) co_return;
    std::vector<libp2p::ByteStreamPtr> unread;
    for (std::size_t i = 0; i < kAllowed; ++i) {
      unread.push_back(co_await ask_without_reading(*hog));
      if (!unread.back()) co_return ADD_FAILURE() << "stream " << i;
      EXPECT_TRUE(co_await until([&] { return served == i + 1; }));
    }
    co_await expect_busy_past_allowance(*hog, served, kAllowed, honest, server, chunk);
    hog->close();
  });
}

// The allowance of dropped answers belongs to the asker's IP as well as to its connection:
// coming back on a fresh connection under a fresh peer id does not buy a fresh burst.
TEST_F(ChunkExchange, ReconnectingDoesNotRefreshTheAllowanceOfDroppedAnswers) {
  write_random_chunk();
  ChunkBehaviourConfig config;
  constexpr std::size_t kAllowed = 2;
  config.abandoned_responses = libp2p::RateLimit{.per_second = 0.001, .burst = kAllowed};  // no refill meanwhile
  config.abandoned_response_ips.covers_loopback = true;
  auto& server = chunk_peer(config);
  std::size_t served = 0;
  serve_chunks(server, served);

  run([&]() -> asio::awaitable<void> {
    if (!co_await listening(server)) co_return;
    // Each answer dropped on a connection of its own, closed before the next comes.
    for (std::size_t i = 0; i < kAllowed; ++i) {
      auto dropper = co_await hostile_peer(server);
      if (!dropper) co_return;
      auto s = co_await ask_without_reading(*dropper);
      if (!s) co_return ADD_FAILURE() << "stream " << i;
      EXPECT_TRUE(co_await until([&] { return served == i + 1; }));
      s->reset();
      EXPECT_TRUE(co_await until([&] { return server.all<rr::InboundFailureEvent>().size() == i + 1; }));
      dropper->close();
    }
    auto fresh = co_await hostile_peer(server);
    if (!fresh) co_return;
    co_await expect_answered_busy(*fresh);
    EXPECT_EQ(served, kAllowed) << "a fresh connection from the same IP had a chunk read past the allowance";
    fresh->close();
  });
}

TEST(ChunkBehaviourSettings, BusyAnswerIsRetryableAndNotANotFound) {
  const ChunkResponse busy = chunk_busy_response();
  EXPECT_FALSE(busy.found);
  EXPECT_TRUE(busy.data.empty());
  EXPECT_EQ(busy.error, std::string(kChunkBusyError));
  EXPECT_TRUE(is_retryable_chunk_error(*busy.error));
  EXPECT_EQ(kFullChunkAnswerFrameBytes, 262'173u);
  const auto budget = chunk_request_response_config().inbound_budget;
  EXPECT_EQ(budget.bytes_per_exchange, kFullChunkAnswerFrameBytes);
  EXPECT_EQ(budget.max_bytes_per_connection, 8u << 20);
  EXPECT_EQ(budget.max_bytes_total, 64u << 20);
}

TEST(ChunkBehaviourSettings, ProtocolTimeoutAndStreams) {
  auto c = chunk_request_response_config();
  ASSERT_EQ(c.protocols.size(), 1u);
  EXPECT_EQ(c.protocols[0].id, "/vorsel/chunk/1.0.0");
  EXPECT_EQ(c.protocols[0].support, rr::ProtocolSupport::Full);
  EXPECT_EQ(c.request_timeout, 90s);
  EXPECT_EQ(c.max_concurrent_streams, 100u);
  EXPECT_EQ(create_chunk_behaviour()->config().request_timeout, 90s);
}

}  // namespace
}  // namespace vorsel
