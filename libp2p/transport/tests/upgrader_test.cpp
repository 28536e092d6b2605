// The connection upgrade end to end over loopback TCP: our dialer and listener against each
// other and against peers that negotiate step by step, and the refusals of either protocol.

#include "libp2p/transport/upgrader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/multistream/tests/tcp_pair.hpp"
#include "libp2p/security/noise/noise.hpp"

namespace libp2p {
namespace {

namespace asio = boost::asio;

RawConnection raw(std::unique_ptr<TcpStream> s) {
  return RawConnection{std::move(s), Multiaddr::from_tcp("127.0.0.1", 1), Multiaddr::from_tcp("127.0.0.1", 2)};
}

// A dialer of the older kind: waits for every echo before it sends what follows.
awaitable<Result<std::shared_ptr<yamux::Session>>> strict_dialer(ByteStreamPtr s, const crypto::Ed25519Keypair& id,
                                                                 asio::any_io_executor ex) {
  const std::vector<std::string> noise_proto{std::string(noise::kProtocolId)};
  LIBP2P_CO_TRY(auto ignored, co_await multistream::select_outbound(*s, noise_proto));
  LIBP2P_CO_TRY(auto sec, co_await noise::secure_outbound(std::move(s), id, std::nullopt));
  const std::vector<std::string> yamux_proto{std::string(yamux::kProtocolId)};
  LIBP2P_CO_TRY(auto ignored2, co_await multistream::select_outbound(*sec.stream, yamux_proto));
  co_return yamux::Session::create(ex, std::move(sec.stream), true);
}

// A listener of the older kind: answers each message as it comes, one write per answer.
awaitable<Result<std::shared_ptr<yamux::Session>>> strict_listener(ByteStreamPtr s, const crypto::Ed25519Keypair& id,
                                                                   asio::any_io_executor ex) {
  const std::vector<std::string> noise_proto{std::string(noise::kProtocolId)};
  LIBP2P_CO_TRY(auto ignored, co_await multistream::select_inbound(*s, noise_proto));
  LIBP2P_CO_TRY(auto sec, co_await noise::secure_inbound(std::move(s), id));
  const std::vector<std::string> yamux_proto{std::string(yamux::kProtocolId)};
  LIBP2P_CO_TRY(auto ignored2, co_await multistream::select_inbound(*sec.stream, yamux_proto));
  co_return yamux::Session::create(ex, std::move(sec.stream), false);
}

// Reads until the remote closes, so a refusal is never cut off by our own close.
awaitable<void> drain(ByteStream& s) {
  uint8_t buf[256];
  while (co_await s.read_some(buf)) {
  }
}

// A listener that speaks multistream-select but supports neither the security protocol
// (`refused_at` 0) nor, after a Noise handshake, the muxer (`refused_at` 1).
awaitable<Result<void>> refusing_listener(ByteStreamPtr s, const crypto::Ed25519Keypair& id, int refused_at) {
  const std::vector<std::string> other{"/other/1.0.0"};
  const std::vector<std::string> noise_proto{std::string(noise::kProtocolId)};
  if (refused_at == 0) {
    // Answers "na", then takes the handshake message behind the proposal for a bad message.
    auto r = co_await multistream::select_inbound(*s, other);
    co_await drain(*s);
    co_return r ? Result<void>{} : fail(std::move(r).error());
  }
  LIBP2P_CO_TRY(auto ignored, co_await multistream::select_inbound(*s, noise_proto));
  LIBP2P_CO_TRY(auto sec, co_await noise::secure_inbound(std::move(s), id));
  auto r = co_await multistream::select_inbound(*sec.stream, other);
  co_await drain(*sec.stream);
  co_return r ? Result<void>{} : fail(std::move(r).error());
}

// A listener that completes the Noise handshake, then reads whatever comes and never answers.
awaitable<Result<void>> silent_after_noise(ByteStreamPtr s, const crypto::Ed25519Keypair& id) {
  const std::vector<std::string> noise_proto{std::string(noise::kProtocolId)};
  LIBP2P_CO_TRY(auto ignored, co_await multistream::select_inbound(*s, noise_proto));
  LIBP2P_CO_TRY(auto sec, co_await noise::secure_inbound(std::move(s), id));
  co_await drain(*sec.stream);
  co_return Result<void>{};
}

// One stream each way: a short message out, the same back.
awaitable<Result<std::string>> echo_once(std::shared_ptr<yamux::Session> opener, std::shared_ptr<yamux::Session> acceptor) {
  LIBP2P_CO_TRY(auto out, co_await opener->open_stream());
  const std::string msg = "over the upgraded connection";
  LIBP2P_CO_CHECK(co_await out->write_all(BytesView(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  LIBP2P_CO_TRY(auto in, co_await acceptor->accept_stream());
  std::string got(msg.size(), '\0');
  LIBP2P_CO_CHECK(co_await read_exact(*in, MutableBytesView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  LIBP2P_CO_CHECK(co_await in->write_all(BytesView(reinterpret_cast<const uint8_t*>(got.data()), got.size())));
  std::string back(msg.size(), '\0');
  LIBP2P_CO_CHECK(co_await read_exact(*out, MutableBytesView(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  co_return back;
}

class UpgraderTest : public ::testing::Test {
 protected:
  template <class T>
  void spawn(awaitable<T> task, std::optional<T>& out) {
    auto store = [](awaitable<T> t, std::optional<T>& o) -> awaitable<void> { o.emplace(co_await std::move(t)); };
    asio::co_spawn(io_, store(std::move(task), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(100));
  }

  asio::io_context io_;
  crypto::Ed25519Keypair alice_ = crypto::Ed25519Keypair::generate();
  crypto::Ed25519Keypair bob_ = crypto::Ed25519Keypair::generate();
  Upgrader alice_up_{alice_};
  Upgrader bob_up_{bob_};
};

// Every pairing of our dialer and listener with the step-by-step kinds: the upgrade finishes
// on both ends and a stream works both ways over it.
TEST_F(UpgraderTest, OursAndStepByStepPeersUpgradeAndCarryStreamsInEveryPairing) {
  struct Case {
    const char* name;
    bool our_dialer, our_listener;
  };
  for (const Case c : {Case{"ours to ours", true, true}, Case{"step-by-step dialer to ours", false, true},
                       Case{"ours to step-by-step listener", true, false}}) {
    SCOPED_TRACE(c.name);
    auto pair = testing::make_tcp_pair(io_);
    const auto ex = io_.get_executor();
    std::optional<Result<std::shared_ptr<yamux::Session>>> d, l;
    if (c.our_dialer) {
      auto up = [](const Upgrader& u, RawConnection r, PeerId remote,
                   asio::any_io_executor ex) -> awaitable<Result<std::shared_ptr<yamux::Session>>> {
        LIBP2P_CO_TRY(auto m, co_await u.upgrade_outbound(std::move(r), remote, ex));
        co_return m.session;
      };
      spawn(up(alice_up_, raw(std::move(pair.dialer)), PeerId::from_public_key(bob_.public_key()), ex), d);
    } else {
      spawn(strict_dialer(std::move(pair.dialer), alice_, ex), d);
    }
    if (c.our_listener) {
      auto up = [](const Upgrader& u, RawConnection r,
                   asio::any_io_executor ex) -> awaitable<Result<std::shared_ptr<yamux::Session>>> {
        LIBP2P_CO_TRY(auto m, co_await u.upgrade_inbound(std::move(r), ex));
        co_return m.session;
      };
      spawn(up(bob_up_, raw(std::move(pair.listener)), ex), l);
    } else {
      spawn(strict_listener(std::move(pair.listener), bob_, ex), l);
    }
    run_until([&] { return d && l; });
    ASSERT_TRUE(d && l) << "the upgrade did not finish";
    ASSERT_TRUE(*d) << d->error().full();
    ASSERT_TRUE(*l) << l->error().full();
    for (bool dialer_opens : {true, false}) {
      std::optional<Result<std::string>> echoed;
      spawn(dialer_opens ? echo_once(**d, **l) : echo_once(**l, **d), echoed);
      run_until([&] { return echoed.has_value(); });
      ASSERT_TRUE(echoed);
      ASSERT_TRUE(*echoed) << echoed->error().full();
      EXPECT_EQ(**echoed, "over the upgraded connection");
    }
    (**d)->close();
    (**l)->close();
  }
}

// A listener that refuses Noise fails the dialer's upgrade as a refusal; one that refuses
// yamux is found out by the session, whose first read is the listener's answer.
TEST_F(UpgraderTest, RefusedProtocolsFailTheDialerAsUnsupported) {
  {
    auto pair = testing::make_tcp_pair(io_);
    std::optional<Result<MuxedConnection>> d;
    std::optional<Result<void>> l;
    spawn(alice_up_.upgrade_outbound(raw(std::move(pair.dialer)), std::nullopt, io_.get_executor()), d);
    spawn(refusing_listener(std::move(pair.listener), bob_, 0), l);
    run_until([&] { return d.has_value(); });
    ASSERT_TRUE(d);
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error().code(), Errc::unsupported) << d->error().full();
    EXPECT_NE(d->error().full().find("negotiating /noise"), std::string::npos) << d->error().full();
    run_until([&] { return l.has_value(); });
  }
  {
    auto pair = testing::make_tcp_pair(io_);
    std::optional<Result<MuxedConnection>> d;
    std::optional<Result<void>> l;
    spawn(alice_up_.upgrade_outbound(raw(std::move(pair.dialer)), std::nullopt, io_.get_executor()), d);
    spawn(refusing_listener(std::move(pair.listener), bob_, 1), l);
    run_until([&] { return d.has_value(); });
    ASSERT_TRUE(d);
    ASSERT_TRUE(*d) << d->error().full();
    std::optional<Result<ByteStreamPtr>> accepted;
    spawn((*d)->session->accept_stream(), accepted);
    run_until([&] { return accepted.has_value(); });
    ASSERT_TRUE(accepted);
    ASSERT_FALSE(*accepted);
    EXPECT_EQ(accepted->error().code(), Errc::unsupported) << accepted->error().full();
    EXPECT_TRUE((*d)->session->is_closed());
    run_until([&] { return l.has_value(); });
  }
}

// The dialer's upgrade does not wait for the muxer's echo, but the upgrade's time-out still
// bounds it: a listener that never answers the proposal loses the connection.
TEST_F(UpgraderTest, UnansweredMuxerProposalEndsTheSessionAtTheUpgradeTimeout) {
  Upgrader impatient(alice_, UpgradeConfig{.timeout = std::chrono::milliseconds(300)});
  auto pair = testing::make_tcp_pair(io_);
  std::optional<Result<MuxedConnection>> d;
  std::optional<Result<void>> l;
  spawn(impatient.upgrade_outbound(raw(std::move(pair.dialer)), std::nullopt, io_.get_executor()), d);
  spawn(silent_after_noise(std::move(pair.listener), bob_), l);
  run_until([&] { return d.has_value(); });
  ASSERT_TRUE(d);
  ASSERT_TRUE(*d) << d->error().full();
  std::optional<Result<ByteStreamPtr>> accepted;
  spawn((*d)->session->accept_stream(), accepted);
  run_until([&] { return accepted.has_value() && l.has_value(); });
  ASSERT_TRUE(accepted) << "the session outlived the upgrade's time-out";
  EXPECT_FALSE(*accepted);
  EXPECT_TRUE((*d)->session->is_closed());
  EXPECT_TRUE(l);
}

}  // namespace
}  // namespace libp2p
