// The retry policy of a chunk request on a virtual clock: which texts are retried, the
// pauses and back-off, attempt numbers in the log lines, and the final error.

#include "engine/src/chunk_protocol/chunk_retry.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "engine/src/chunk_protocol/tests/log_capture.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/request_response/io_error.hpp"
#include "libp2p/testing/run_sync.hpp"

namespace vorsel {
namespace {

using namespace std::chrono_literals;
using libp2p::Bytes;
using log::Level;
using test::LogCapture;

// A 64-character id. The recorded calls keep only its first four characters, "a3f1", while the
// success log line is expected to carry it whole.
const std::string kRetriedId = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Each step answers from its script (empty script: success) and records the call; time
// passes only in sleep() and in the waits a step is told to take.
class ScriptedSteps final : public ChunkRequestSteps {
 public:
  // The time a connect takes is scripted beside its result, so a test can charge a slow failure to
  // the clock. Leaving it out, as in {fail("network loop closed")}, makes the step instant.
  struct Timed {
    Result<void> result;
    std::chrono::milliseconds takes{0};
  };
  // The scripts are consumed from the front, one entry per call, and an exhausted script means
  // success again. A test therefore queues entries only up to the last step it wants to control.
  std::deque<Timed> connects;
  std::deque<Result<void>> identifies;
  std::deque<Result<Bytes>> requests;
  // One list shared by the three network steps, so comparing it checks their order across attempts
  // as well as their number. Pauses are kept apart in sleeps.
  std::vector<std::string> calls;
  std::vector<long> sleeps;
  std::chrono::milliseconds clock{0};

  boost::asio::awaitable<Result<void>> ensure_connected(const libp2p::PeerId&) override {
    calls.push_back("connect");
    if (connects.empty()) co_return Result<void>{};
    auto t = std::move(connects.front());
    connects.pop_front();
    // The time passes whether the scripted connect succeeds or fails.
    clock += t.takes;
    co_return std::move(t.result);
  }
  boost::asio::awaitable<Result<void>> wait_for_identify(const libp2p::PeerId&, std::uint64_t secs) override {
    // The time-out asked for is part of the record, which lets the tests tell the first attempt's
    // 10 seconds from the 5 of later ones.
    calls.push_back("identify " + std::to_string(secs));
    if (identifies.empty()) co_return Result<void>{};
    auto r = std::move(identifies.front());
    identifies.pop_front();
    // A failed wait is charged its whole time-out, as if identify never came; a successful one
    // costs nothing.
    if (!r) clock += std::chrono::seconds(secs);
    co_return r;
  }
  boost::asio::awaitable<Result<Bytes>> request_chunk(const libp2p::PeerId&, ChunkRequest request) override {
    calls.push_back("request " + request.chunk_id.substr(0, 4));
    // The default answer has a fixed body that FirstTimeSuccessWritesOnlyTheIdentifyLines compares
    // against, so changing it breaks that test.
    if (requests.empty()) co_return Bytes{1, 2, 3};
    auto r = std::move(requests.front());
    requests.pop_front();
    co_return r;
  }
  // Records the pause and moves the virtual clock without suspending, so back-offs of many seconds
  // cost the test no real time.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(static_cast<long>(d.count()));
    clock += d;
    co_return;
  }
};

// Each test gets a fresh fixture, and with it a newly generated peer. The peer's text differs
// between runs, so expected log lines are built from who_ and not written out.
class ChunkRetry : public ::testing::Test {
 protected:
  Result<Bytes> run(std::uint32_t limit) {
    return libp2p::test::run_sync(request_chunk_with_retry(steps_, peer_, ChunkRequest{kRetriedId}, limit));
  }
  std::vector<std::string> warns() const { return logs_.messages(Level::warn); }
  std::vector<std::string> infos() const { return logs_.messages(Level::info); }

  ScriptedSteps steps_;
  libp2p::PeerId peer_ = libp2p::PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key());
  // Initialised from peer_, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string who_ = peer_.to_string();
  LogCapture logs_;
};

// The table pins exact texts because near neighbours differ: "channel closed" is retried but
// "network loop closed" is not, and "read error: connection reset" is retried while the Os error
// saying "Connection reset by peer" is not.
TEST(ChunkRetryWords, WhichFailureTextsAreRetried) {
  struct Case {
    const char* text;
    bool retry;
  } cases[] = {
      {"request failed: Timeout", true},
      {"request failed: DialFailure", true},
      {"request failed: ConnectionClosed", true},
      {"request failed: Io(Custom { kind: InvalidData, error: \"CBOR decode error: trailing data at offset 9\" })", true},
      {"request failed: Io(Custom { kind: InvalidData, error: \"response too large: 307201 > 307200\" })", true},
      {"channel closed", true},
      {"read error: connection reset", true},
      {"request failed: Io(Kind(UnexpectedEof))", false},
      {"request failed: UnsupportedProtocols", false},
      {"request failed: Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })", false},
      {"chunk not found", false},
      {"not found", false},
      {"no chunks directory", false},
      {"read error: Is a directory (os error 21)", false},
      {"timeout", false},  // the words are case-sensitive
      {"Connection refused", false},
      {"network loop closed", false},
      {"chunk request dropped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_chunk_error(c.text), c.retry) << c.text;

  // No kind name may turn a kind-only failure into a retried one.
  namespace rr = libp2p::request_response;
  // Walks the enum by number, so it relies on NotFound being the first kind and Other the last,
  // with no gaps between. A kind added outside that range would not be checked.
  for (int k = static_cast<int>(rr::IoErrorKind::NotFound); k <= static_cast<int>(rr::IoErrorKind::Other); ++k) {
    auto text = "request failed: Io(" + rr::IoError::kind_only(static_cast<rr::IoErrorKind>(k)).debug() + ")";
    EXPECT_FALSE(is_retryable_chunk_error(text)) << text;
  }
}

// The pause after failed attempt n is 3000 + 1500 * (n - 1) ms, giving 3000, 4500, 6000 and 7500.
// Five attempts have only four pauses, as nothing follows the last.
TEST_F(ChunkRetry, EveryAttemptTimingOutBacksOffLinearly) {
  for (int i = 0; i < 5; ++i) steps_.requests.push_back(fail("request failed: Timeout"));
  auto r = run(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request failed: Timeout");
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{3000, 4500, 6000, 7500}));
  // The sum of the four pauses alone, since the scripted connects, identifies and requests take no
  // time here.
  EXPECT_EQ(steps_.clock, 21000ms);
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"connect", "identify 10", "request a3f1", "connect", "identify 5",
                                                    "request a3f1", "connect", "identify 5", "request a3f1", "connect",
                                                    "identify 5", "request a3f1", "connect", "identify 5",
                                                    "request a3f1"}));
  std::vector<std::string> want_warns, want_waits;
  for (int n = 1; n <= 5; ++n)
    want_warns.push_back("[dht] chunk request attempt " + std::to_string(n) +
                         "/5 failed (retryable=true): request failed: Timeout");
  EXPECT_EQ(warns(), want_warns);
  // The identify lines also begin with "[dht] waiting ", so they are filtered out to leave just
  // the back-off lines.
  for (const auto& line : infos())
    if (line.rfind("[dht] waiting ", 0) == 0 && line.find("identify") == std::string::npos) want_waits.push_back(line);
  EXPECT_EQ(want_waits, (std::vector<std::string>{
                            "[dht] waiting 3000ms before retry 2", "[dht] waiting 4500ms before retry 3",
                            "[dht] waiting 6000ms before retry 4", "[dht] waiting 7500ms before retry 5"}));
}

TEST_F(ChunkRetry, FailuresWithoutARetryWordEndTheCallAtOnce) {
  const char* texts[] = {"chunk not found", "request failed: Io(Kind(UnexpectedEof))",
                         "request failed: UnsupportedProtocols"};
  for (const char* text : texts) {
    // The three texts share one fixture, so the script, recorded calls and captured lines must be
    // cleared each round; otherwise the call count and the warning list would include earlier
    // rounds.
    steps_ = ScriptedSteps{};
    logs_.clear();
    steps_.requests.push_back(fail(text));
    auto r = run(5);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
    // One connect, one identify and one request: a single attempt, although five were allowed.
    EXPECT_EQ(steps_.calls.size(), 3u) << text;
    EXPECT_TRUE(steps_.sleeps.empty()) << text;
    EXPECT_EQ(warns(), std::vector<std::string>{"[dht] chunk request attempt 1/5 failed (retryable=false): " +
                                                std::string(text)});
  }
}

TEST_F(ChunkRetry, UndecodableAnswerIsRetriedAndSuccessNamesTheRetry) {
  steps_.requests.push_back(fail("request failed: Io(Custom { kind: InvalidData, error: \"CBOR decode error: x\" })"));
  steps_.requests.push_back(fail("request failed: ConnectionClosed"));
  // Differs from the default {1, 2, 3}, so the check below proves that the third scripted answer
  // is what came back.
  steps_.requests.push_back(Bytes{7, 7});
  auto r = run(5);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Bytes{7, 7}));
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{3000, 4500}));
  // The number in "retry 3" is that of the attempt, not of the repeats: two failures came before
  // it.
  EXPECT_EQ(infos().back(), "[dht] chunk " + kRetriedId + " succeeded on retry 3 from " + who_);
}

TEST_F(ChunkRetry, FirstTimeSuccessWritesOnlyTheIdentifyLines) {
  auto r = run(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{1, 2, 3}));
  EXPECT_TRUE(warns().empty());
  // The whole list is compared, so a success line on a first attempt would fail the test.
  EXPECT_EQ(infos(), (std::vector<std::string>{
                         "[dht] waiting for identify from " + who_ + " (timeout=10s, attempt 1)",
                         "[dht] identify complete for " + who_ + ", sending chunk request",
                     }));
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.target, "vorsel_engine::dht");
}

TEST_F(ChunkRetry, ConnectionFailuresPauseBrieflyAndTheLastOneIsTheResult) {
  const std::string timeout = "connection timeout (15s) to peer " + who_;
  // Each connect uses up 15 seconds before failing, so the clock shows both the waits and the
  // pauses.
  for (int i = 0; i < 5; ++i) steps_.connects.push_back({fail(timeout), 15s});
  auto r = run(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), timeout);
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{200, 200, 200, 200}));
  // Five connects of 15000 ms and four pauses of 200 ms: 75000 + 800.
  EXPECT_EQ(steps_.clock, 75800ms);
  // A failed connect ends its attempt before identify or the request is tried.
  EXPECT_EQ(steps_.calls, std::vector<std::string>(5, "connect"));
  // An ASSERT, because the lines below index up to warns()[4].
  ASSERT_EQ(warns().size(), 5u);
  EXPECT_EQ(warns()[0], "[dht] chunk request attempt 1/5: connection failed: " + timeout);
  EXPECT_EQ(warns()[4], "[dht] chunk request attempt 5/5: connection failed: " + timeout);
}

// This text is not retryable by the word table, yet all five attempts are made: connection
// failures are repeated whatever they say.
TEST_F(ChunkRetry, EndedEventLoopFailsEveryAttempt) {
  for (int i = 0; i < 5; ++i) steps_.connects.push_back({fail("network loop closed")});
  auto r = run(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network loop closed");
  EXPECT_EQ(steps_.calls.size(), 5u);
}

TEST_F(ChunkRetry, IdentifyFailureIsWaitedOutAndTheRequestStillGoes) {
  const std::string timeout = "identify timeout (10s) waiting for peer " + who_;
  steps_.identifies.push_back(fail(timeout));
  steps_.requests.push_back(fail("request failed: DialFailure"));
  auto r = run(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"connect", "identify 10", "request a3f1", "connect", "identify 5",
                                                    "request a3f1"}));
  // The 500 ms follow the failed identify within attempt 1. The back-off after the failed request
  // still starts at 3000, unaffected by that pause.
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{500, 3000}));
  EXPECT_EQ(warns().at(0), "[dht] identify wait failed for " + who_ + " (attempt 1): " + timeout);
  // Index 2 because attempt 1 logs its identify wait and then the back-off line; the failed
  // identify leaves no "identify complete" line between them.
  EXPECT_EQ(infos().at(2), "[dht] waiting for identify from " + who_ + " (timeout=5s, attempt 2)");
  EXPECT_EQ(infos().back(), "[dht] chunk " + kRetriedId + " succeeded on retry 2 from " + who_);
}

TEST_F(ChunkRetry, IdentifyFailureNeverBecomesTheResult) {
  steps_.identifies.push_back(fail("identify timeout (10s) waiting for peer x"));
  steps_.requests.push_back(fail("request failed: Timeout"));
  // With a single attempt allowed, the identify failure and the request failure compete for the
  // result, and the request's must win.
  auto r = run(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request failed: Timeout");
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{500}));  // no back-off after the last attempt
}

TEST_F(ChunkRetry, ConnectionFailureOnTheLastAttemptWinsOverEarlierRequestErrors) {
  for (int i = 0; i < 4; ++i) steps_.requests.push_back(fail("request failed: Timeout"));
  // Four successes are queued to put the failure on the fifth connect. No 200 ms pause follows it,
  // since no attempt is left.
  steps_.connects = {{Result<void>{}}, {Result<void>{}}, {Result<void>{}}, {Result<void>{}}, {fail("dial refused")}};
  auto r = run(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial refused");
  EXPECT_EQ(steps_.sleeps, (std::vector<long>{3000, 4500, 6000, 7500}));
}

// Compares the whole chain and the inner code, not just the outer message, so a retry layer that
// added its own context or rebuilt the error from text would fail here.
TEST_F(ChunkRetry, ErrorsComeBackUnwrapped) {
  Error e(libp2p::Errc::timeout, "inner");
  e.context("request failed: Timeout");
  steps_.requests.push_back(std::unexpected(e));
  auto r = run(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), e.chain());
  EXPECT_TRUE(r.error().is(libp2p::Errc::timeout));
}

// With a limit of zero there is no last failure to return, so the error is made up from the count,
// and not even a connect is tried.
TEST_F(ChunkRetry, ZeroAttemptsSendsNothing) {
  auto r = run(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chunk request failed after 0 attempts");
  EXPECT_TRUE(steps_.calls.empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ChunkRetry, PeerSuppliedErrorTextIsEscapedInTheLog) {
  steps_.requests.push_back(fail("chunk not found\n[dht] forged line"));
  auto r = run(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chunk not found\n[dht] forged line");  // unchanged for the caller
  // The log holds a backslash and an "n" where the peer sent a real newline, so the forged text
  // stays inside one log line.
  EXPECT_EQ(warns(), std::vector<std::string>{
                         "[dht] chunk request attempt 1/5 failed (retryable=false): chunk not found\\n[dht] forged line"});
}

}  // namespace
}  // namespace vorsel
