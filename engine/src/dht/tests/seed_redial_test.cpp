#include "engine/src/dht/seed_redial.hpp"

#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"

namespace vorsel {
namespace {

using libp2p::PeerId;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

PeerId new_peer() { return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key()); }

TEST(RedialBackoff, WaitsDoubleUpToTheCeilingAndJitterOnlyShortensThem) {
  const RedialBackoff b;  // 1 s doubling to 60 s, up to a quarter off
  struct Case {
    unsigned retry;
    double draw;
    milliseconds wait;
  } cases[] = {
      {0, 0.0, 1'000ms},        {1, 0.0, 1'000ms},      {2, 0.0, 2'000ms},    {3, 0.0, 4'000ms},
      {6, 0.0, 32'000ms},       {7, 0.0, 60'000ms},     {8, 0.0, 60'000ms},   {4'000'000'000u, 0.0, 60'000ms},
      {1, 0.5, 875ms},          {1, 0.999, 750ms},      {3, 1.0, 3'000ms},    {7, 0.5, 52'500ms},
      {7, -3.0, 60'000ms},      {7, 7.0, 45'000ms},  // draws out of range are clamped
  };
  for (const auto& c : cases) EXPECT_EQ(b.wait(c.retry, c.draw), c.wait) << c.retry << " draw " << c.draw;

  const RedialBackoff odd{.first = 0ms, .ceiling = 10ms, .jitter = 0.0};
  EXPECT_EQ(odd.wait(4'000'000'000u, 0.0), 0ms);
  const RedialBackoff low_ceiling{.first = 5'000ms, .ceiling = 2'000ms, .jitter = 0.0};
  EXPECT_EQ(low_ceiling.wait(1, 0.0), 2'000ms);
}

// The book of seed dials, driven with an injected clock and draw.
TEST(SeedRedial, FailuresWaitLongerAndAConnectionStartsTheRowAgain) {
  const PeerId a = new_peer(), b = new_peer(), stranger = new_peer();
  double draw = 0.0;
  SeedRedial book({a, b, a}, RedialBackoff{}, [&] { return draw; });
  const auto t0 = SeedRedial::Clock::time_point{} + 1h;
  EXPECT_TRUE(book.is_seed(a));
  EXPECT_FALSE(book.is_seed(stranger));
  EXPECT_FALSE(book.next_due()) << "both are being dialled at start";

  // a's dial at start fails: first failure, 1 s; a second failure of the same attempt
  // (another dial of a) changes nothing.
  auto r = book.dial_failed(a, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wait, 1s);
  EXPECT_EQ(r->retry, 1u);
  EXPECT_TRUE(r->first_failure);
  EXPECT_FALSE(book.dial_failed(a, t0 + 10ms));
  EXPECT_EQ(book.next_due(), t0 + 1s);
  EXPECT_TRUE(book.take_due(t0 + 999ms).empty());
  EXPECT_EQ(book.take_due(t0 + 1s), std::vector<PeerId>{a});
  EXPECT_FALSE(book.next_due());

  // Retries in a row: 2 s, 4 s, 8 s ... each only once its wait is over; later ones are not
  // the first failure.
  auto now = t0 + 1s;
  for (milliseconds expect : {2'000ms, 4'000ms, 8'000ms, 16'000ms, 32'000ms, 60'000ms, 60'000ms}) {
    r = book.dial_failed(a, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->wait, expect);
    EXPECT_FALSE(r->first_failure);
    now += r->wait;
    EXPECT_EQ(book.take_due(now), std::vector<PeerId>{a});
  }
  EXPECT_EQ(book.retries(a), 8u);

  // Connected: the row starts again. The last connection closing waits the first step, and
  // the failure after it is a first failure again (logged in full).
  book.connected(a);
  EXPECT_FALSE(book.dial_failed(a, now)) << "a connected seed has no dial to fail";
  draw = 0.5;
  r = book.disconnected(a, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wait, 875ms);
  EXPECT_FALSE(r->first_failure);
  EXPECT_FALSE(book.disconnected(a, now)) << "already waiting";
  EXPECT_EQ(book.take_due(now + 875ms), std::vector<PeerId>{a});
  r = book.dial_failed(a, now + 900ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wait, 1'750ms);
  EXPECT_TRUE(r->first_failure);

  // A seed that connects while it waits (it dialled us) is not dialled.
  book.connected(a);
  EXPECT_FALSE(book.next_due());

  // Several seeds wait at once: the nearest time is the next due, and each comes when due.
  draw = 0.0;
  ASSERT_TRUE(book.dial_failed(b, now));
  ASSERT_TRUE(book.disconnected(a, now + 500ms));
  EXPECT_EQ(book.next_due(), now + 1s);
  EXPECT_EQ(book.take_due(now + 1s), std::vector<PeerId>{b});
  EXPECT_EQ(book.take_due(now + 1'500ms), std::vector<PeerId>{a});

  // Peers that are not seeds are not in the book.
  EXPECT_FALSE(book.dial_failed(stranger, now));
  EXPECT_FALSE(book.disconnected(stranger, now));
  EXPECT_EQ(book.retries(stranger), 0u);
}

}  // namespace
}  // namespace vorsel
