// A peer that floods identify pushes: past the connection's budget its pushes are reset
// unread, and only those taken reach the behaviour.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/identify/identify_codec.hpp"
#include "libp2p/testing/raw_peer.hpp"
#include "swarm_fixture.hpp"

namespace libp2p::identify {
namespace {

using namespace std::chrono_literals;
using test::RawPeer;

constexpr size_t kIdentifyMember = 0;

Multiaddr pushed_addr(int i) { return Multiaddr::from_tcp("10.0.0." + std::to_string(i + 1), 4001); }

Bytes framed_push(const crypto::Ed25519Keypair& key, int i) {
  auto body = encode_identify(IdentifyInfo{.public_key = key.public_key(), .listen_addrs = {pushed_addr(i)}});
  Bytes framed;
  varint::append(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

enum class Outcome { taken, refused };

// Sends one push and waits for our side's verdict: a taken push ends with our end of the
// stream closed, a refused one with a reset.
awaitable<Outcome> push_once(RawPeer& peer, const crypto::Ed25519Keypair& key, int i) {
  auto s = co_await peer.open(std::string(kPushProtocolId));
  if (!s) co_return Outcome::refused;
  auto& stream = **s;
  if (!co_await stream.write_all(framed_push(key, i)) || !co_await stream.close_write()) co_return Outcome::refused;
  Bytes buf(64);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return n.error().is(Errc::eof) ? Outcome::taken : Outcome::refused;
  }
}

struct Flood {
  std::shared_ptr<RawPeer> peer;  // kept open until the test ends
  std::vector<Outcome> outcomes;
  bool done = false;
  std::string error;
};

awaitable<void> flood(Multiaddr target, crypto::Ed25519Keypair key, int pushes, std::shared_ptr<Flood> out) {
  auto peer = co_await RawPeer::connect(co_await boost::asio::this_coro::executor, target, key);
  if (!peer) {
    out->error = peer.error().full();
    out->done = true;
    co_return;
  }
  out->peer = *peer;
  for (int i = 0; i < pushes; ++i) out->outcomes.push_back(co_await push_once(**peer, key, i));
  out->done = true;
}

class IdentifyPushLimit : public test::SwarmFixture {
 protected:
  ~IdentifyPushLimit() override {
    for (auto& f : floods_)
      if (f->peer) f->peer->close();
    run_for(50ms);
  }
  std::shared_ptr<Flood> start_flood(const Multiaddr& target, const crypto::Ed25519Keypair& key, int pushes) {
    auto f = std::make_shared<Flood>();
    floods_.push_back(f);
    boost::asio::co_spawn(io_, flood(target, key, pushes, f), boost::asio::detached);
    return f;
  }

 private:
  std::vector<std::shared_ptr<Flood>> floods_;
};

TEST_F(IdentifyPushLimit, PushesPastTheBudgetAreRefusedPerConnection) {
  Config config;
  config.push_burst = 3;
  config.push_refill_interval = 1h;  // no refill while the test runs
  auto key = crypto::Ed25519Keypair::generate();
  auto identify = std::make_shared<Behaviour>(key.public_key(), config);
  auto& node = add_peer({identify});

  auto flooder = crypto::Ed25519Keypair::generate();
  const PeerId flooder_id = PeerId::from_public_key(flooder.public_key());
  auto first = start_flood(node.dial_addr(), flooder, 8);
  ASSERT_TRUE(run_until([&] { return first->done; }, 30s));
  ASSERT_TRUE(first->error.empty()) << first->error;
  const std::vector<Outcome> expected{Outcome::taken,   Outcome::taken,   Outcome::taken,   Outcome::refused,
                                      Outcome::refused, Outcome::refused, Outcome::refused, Outcome::refused};
  EXPECT_EQ(first->outcomes, expected);

  // Only the three taken pushes reached the behaviour; the last of them is what it knows.
  auto taken = [&] {
    size_t n = 0;
    for (const auto& e : node.member_events<Event>(kIdentifyMember))
      if (auto* r = std::get_if<Received>(&e); r && r->peer == flooder_id) ++n;
    return n;
  };
  ASSERT_TRUE(run_until([&] { return taken() == 3; }));
  EXPECT_EQ(identify->cached_addresses(flooder_id), std::vector<Multiaddr>{pushed_addr(2)});

  // A new connection has a budget of its own.
  auto second = start_flood(node.dial_addr(), flooder, 1);
  ASSERT_TRUE(run_until([&] { return second->done; }, 30s));
  ASSERT_TRUE(second->error.empty()) << second->error;
  EXPECT_EQ(second->outcomes, std::vector<Outcome>{Outcome::taken});
  EXPECT_TRUE(run_until([&] { return taken() == 4; }));
}

// Counted per IP as well, the budget outlives the connection: a peer that reconnects, under
// its own id or a fresh one, has what its address left and no more.
TEST_F(IdentifyPushLimit, ReconnectingOrAFreshIdentityFromTheSameIpRefillsNoPushes) {
  Config config;
  config.push_burst = 3;
  config.push_refill_interval = 1h;
  config.push_ips.covers_loopback = true;
  auto identify = std::make_shared<Behaviour>(crypto::Ed25519Keypair::generate().public_key(), config);
  auto& node = add_peer({identify});

  const auto first_id = crypto::Ed25519Keypair::generate();
  struct Visit {
    const char* who;
    crypto::Ed25519Keypair key;
    int pushes;
    std::vector<Outcome> expected;
  };
  const Visit visits[] = {
      {"first connection", first_id, 2, {Outcome::taken, Outcome::taken}},
      {"a fresh identity", crypto::Ed25519Keypair::generate(), 2, {Outcome::taken, Outcome::refused}},
      {"the first identity again", first_id, 1, {Outcome::refused}},
  };
  for (const auto& v : visits) {
    SCOPED_TRACE(v.who);
    auto f = start_flood(node.dial_addr(), v.key, v.pushes);
    ASSERT_TRUE(run_until([&] { return f->done; }, 30s));
    ASSERT_TRUE(f->error.empty()) << f->error;
    EXPECT_EQ(f->outcomes, v.expected);
    f->peer->close();
    const PeerId id = PeerId::from_public_key(v.key.public_key());
    ASSERT_TRUE(run_until([&] { return !node.swarm->is_connected(id); }));
  }
}

// A peer that goes on pushing after its refusals loses the connection.
TEST_F(IdentifyPushLimit, APeerStillPushingAfterItsRefusalsIsDisconnected) {
  Config config;
  config.push_burst = 1;
  config.push_refill_interval = 1h;
  config.max_refused_pushes = 2;
  auto identify = std::make_shared<Behaviour>(crypto::Ed25519Keypair::generate().public_key(), config);
  auto& node = add_peer({identify});

  auto flooder = crypto::Ed25519Keypair::generate();
  auto f = start_flood(node.dial_addr(), flooder, 6);
  ASSERT_TRUE(run_until([&] { return f->done; }, 30s));
  ASSERT_TRUE(f->error.empty()) << f->error;
  ASSERT_EQ(f->outcomes.size(), 6u);
  EXPECT_EQ(f->outcomes[0], Outcome::taken);
  for (size_t i = 1; i < f->outcomes.size(); ++i) EXPECT_EQ(f->outcomes[i], Outcome::refused) << "push " << i;
  EXPECT_TRUE(run_until([&] { return !node.swarm->is_connected(PeerId::from_public_key(flooder.public_key())); }))
      << "the third refusal closes the connection";
}

}  // namespace
}  // namespace libp2p::identify
