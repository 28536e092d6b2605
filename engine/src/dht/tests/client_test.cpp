// The command client against a stand-in event loop: its own error texts, pass-through of
// the loop's errors, the 64-entry queue and its waits, and one-shot replies.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/dht/command_queue.hpp"
#include "engine/src/dht/dht_client.hpp"
#include "engine/src/dht/tests/node_fixture.hpp"

namespace vorsel::test {
namespace {

using libp2p::PeerId;

// The key seed is fixed, so every call names the same peer.
PeerId some_peer() {
  return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::from_seed(libp2p::Bytes(32, 7)).public_key());
}

// Each client operation, reduced to its error text (or "ok").
using Op = std::function<asio::awaitable<std::string>(DhtClient&)>;

// Looks at success alone and ignores the value, so a get that found nothing also reads "ok".
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// One operation with the two texts it must give when no answer comes: closed if its command could
// not be queued, dropped if the command was taken but its reply was destroyed unsent. The texts
// differ between operations, so each row spells out both.
struct NamedOp {
  const char* name;
  // The function object must outlive the coroutine it starts: a captured peer id lives in the
  // lambda, not in the coroutine's frame.
  Op op;
  const char* closed;   // queue closed
  const char* dropped;  // reply dropped
};

std::vector<NamedOp> all_ops() {
  const PeerId p = some_peer();
  return {
      {"put", [](DhtClient& c) -> asio::awaitable<std::string> { libp2p::Bytes v(1, 1);
         co_return text_of(co_await c.put("k", std::move(v))); },
       "network loop closed", "network loop dropped"},
      {"get", [](DhtClient& c) -> asio::awaitable<std::string> { co_return text_of(co_await c.get("k")); },
       "network loop closed", "network loop dropped"},
      {"pubsub_publish",
       [](DhtClient& c) -> asio::awaitable<std::string> { libp2p::Bytes v(1, 1);
         co_return text_of(co_await c.pubsub_publish("t", std::move(v))); },
       "network loop closed", "network loop dropped"},
      {"announce_provider",
       [](DhtClient& c) -> asio::awaitable<std::string> { co_return text_of(co_await c.announce_provider("x")); },
       "network loop closed", "announce dropped"},
      {"find_providers",
       [](DhtClient& c) -> asio::awaitable<std::string> { co_return text_of(co_await c.find_providers("x")); },
       "dht cmd channel closed", "find_providers dropped"},
      {"request_chunk",
       [p](DhtClient& c) -> asio::awaitable<std::string> {
         ChunkRequest req;
         req.chunk_id = "x";
         co_return text_of(co_await c.request_chunk(p, std::move(req)));
       },
       "network loop closed", "chunk request dropped"},
      {"ensure_connected",
       [p](DhtClient& c) -> asio::awaitable<std::string> { co_return text_of(co_await c.ensure_connected(p)); },
       "network loop closed", "ensure_connected dropped"},
      {"wait_for_identify",
       [p](DhtClient& c) -> asio::awaitable<std::string> { co_return text_of(co_await c.wait_for_identify(p, 5)); },
       "network loop closed", "wait_for_identify dropped"},
  };
}

// A stand-in loop: takes commands off the queue and hands each to `on`.
asio::awaitable<void> fake_loop(CommandQueue::Receiver rx, std::function<void(NetCmd&)> on) {
  for (;;) {
    // as_tuple delivers a closed queue as an error code instead of an exception, so the loop can
    // end quietly.
    auto [ec, cmd] = co_await rx.channel().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Unless the callback moves the command away, it is destroyed at the end of this round
    // together with any unsent reply. That is how a callback that does nothing makes the client
    // see a dropped reply.
    on(cmd);
  }
}

TEST(DhtClient, ClosedQueueTexts) {
  IoThread io(1);
  for (auto& op : all_ops()) {
    DhtClient unset;
    EXPECT_EQ(io.run(op.op(unset)), op.closed) << op.name << " (client without a queue)";

    // The loop's end went away: the queue is closed for every copy.
    auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
    { auto rx = queue->receiver(); }
    DhtClient client(queue);
    EXPECT_EQ(io.run(op.op(client)), op.closed) << op.name << " (loop ended)";
  }
}

TEST(DhtClient, DroppedReplyTexts) {
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  // Counted on the I/O thread and read on the test's thread, hence atomic.
  std::atomic<int> taken{0};
  asio::co_spawn(io.io(), fake_loop(queue->receiver(), [&](NetCmd&) { ++taken; }), asio::detached);
  DhtClient client(queue);
  for (auto& op : all_ops()) EXPECT_EQ(io.run(op.op(client)), op.dropped) << op.name;
  // One command for each of the eight rows in all_ops, which shows that every operation reached
  // the loop and did not fail earlier. A new row changes this number.
  EXPECT_EQ(taken.load(), 8);
}

TEST(DhtClient, LoopErrorsArriveUnwrapped) {
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  const std::string quorum = "QuorumFailed { key: Key(b\"k\"), success: [], quorum: 11 }";
  asio::co_spawn(io.io(), fake_loop(queue->receiver(), [&](NetCmd& cmd) {
                   if (auto* c = std::get_if<net_cmd::PutRecord>(&cmd)) c->reply.send(fail(quorum));
                   // An empty optional is a successful reply, unlike the failure sent for the put
                   // above.
                   if (auto* c = std::get_if<net_cmd::GetRecord>(&cmd)) c->reply.send(std::optional<libp2p::Bytes>());
                 }),
                 asio::detached);
  DhtClient client(queue);
  auto put = io.run(client.put("k", {1, 2}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), quorum);
  // A single link in the chain means the client added no context of its own around the loop's
  // error.
  EXPECT_EQ(put.error().chain().size(), 1u);
  auto got = io.run(client.get("k"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());  // nothing found is not an error
}

TEST(DhtClient, CopiesGetTheirOwnReplies) {
  IoThread io(3);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  // The loop echoes the key as the value, so a reply that reached the wrong caller would show: the
  // caller of key-7 must read back "key-7".
  asio::co_spawn(io.io(), fake_loop(queue->receiver(), [](NetCmd& cmd) {
                   if (auto* c = std::get_if<net_cmd::GetRecord>(&cmd))
                     c->reply.send(std::optional<libp2p::Bytes>(libp2p::Bytes(c->key.begin(), c->key.end())));
                 }),
                 asio::detached);
  DhtClient a(queue);
  std::vector<std::future<Result<std::optional<libp2p::Bytes>>>> futures;
  std::vector<DhtClient> copies(50, a);  // an operation needs its client while it runs
  for (int i = 0; i < 50; ++i)
    futures.push_back(asio::co_spawn(io.io(), copies[i].get("key-" + std::to_string(i)), asio::use_future));
  for (int i = 0; i < 50; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r && r->has_value());
    std::string want = "key-" + std::to_string(i);
    EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), want);
  }
}

// Sends straight to the queue instead of through DhtClient::put, which would also wait for the
// reply; the flag therefore marks the moment the queue accepted the command. It stays false if the
// send fails. The started flag tells a sender that is waiting from one that has not run yet.
asio::awaitable<void> send_and_flag(std::shared_ptr<CommandQueue> queue, std::shared_ptr<std::atomic<bool>> started,
                                    std::shared_ptr<std::atomic<bool>> flag) {
  *started = true;
  auto [tx, rx] = make_oneshot<Result<void>>(co_await asio::this_coro::executor);
  NetCmd cmd = net_cmd::PutRecord{"late", {}, std::move(tx)};
  if (co_await queue->send(std::move(cmd))) *flag = true;
}

TEST(DhtClient, FullQueueMakesTheNextCommandWait) {
  // One thread runs what is spawned in the order of spawning, so the 64 are in the queue
  // before the late sender starts, however slow the machine.
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  // Held without a loop reading from it: the receiver keeps the queue open while the commands pile
  // up.
  auto rx = std::make_shared<CommandQueue::Receiver>(queue->receiver());
  DhtClient client(queue);
  std::vector<std::future<Result<void>>> puts;
  for (int i = 0; i < 64; ++i)
    puts.push_back(asio::co_spawn(io.io(), client.put("k" + std::to_string(i), {}), asio::use_future));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io.io(), send_and_flag(queue, started, flag), asio::detached);
  for (int i = 0; i < 1000 && !*started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*started);
  // Gives a send that wrongly went through time to show itself; a slow machine can hide such an
  // error here but cannot cause a false failure.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(*flag) << "the 65th command must wait for room";

  std::vector<NetCmd> taken;
  auto take_one = [&] {
    // Returns false once nothing is waiting, which ends the draining loop below.
    return rx->channel().try_receive([&](boost::system::error_code ec, NetCmd cmd) {
      if (!ec) taken.push_back(std::move(cmd));
    });
  };
  // Taking one of the 64 leaves 63, so there is room for exactly the late command.
  ASSERT_TRUE(take_one());
  for (int i = 0; i < 1000 && !*flag; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*flag) << "room made: the waiting command proceeds";
  while (take_one()) {
  }
  // The one taken first plus the 64 that were queued after the late command got in.
  EXPECT_EQ(taken.size(), 65u);
  // Answers the 64 puts so that their futures complete; nobody reads the late command's reply.
  for (auto& c : taken) std::get<net_cmd::PutRecord>(c).reply.send(Result<void>{});
  for (auto& f : puts) {
    // The bounded wait turns a lost reply into a test failure instead of a hang.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(DhtClient, IdentifyWaitTimesOutWithItsText) {
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  // Keeping the commands keeps their reply senders alive. If they were destroyed, the client would
  // report a dropped reply before the timeout could pass.
  auto held = std::make_shared<std::vector<NetCmd>>();
  asio::co_spawn(io.io(), fake_loop(queue->receiver(), [held](NetCmd& cmd) { held->push_back(std::move(cmd)); }),
                 asio::detached);
  DhtClient client(queue);
  const PeerId p = some_peer();
  auto r = io.run(client.wait_for_identify(p, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "identify timeout (1s) waiting for peer " + p.to_string());
  // The reply that comes after the caller gave up goes nowhere.
  asio::post(io.io(), [held] {
    for (auto& c : *held) std::get<net_cmd::WaitForIdentify>(c).reply.send(Result<void>{});
  });
}

TEST(DhtClient, RetryWithoutAttemptsSendsNothing) {
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  std::atomic<int> taken{0};
  asio::co_spawn(io.io(), fake_loop(queue->receiver(), [&](NetCmd&) { ++taken; }), asio::detached);
  DhtClient client(queue);
  auto r = io.run(client.request_chunk_with_retry(some_peer(), ChunkRequest{"x"}, 0));
  ASSERT_FALSE(r);
  // With zero attempts there is no last error to pass on, so the client gives a text of its own.
  EXPECT_EQ(r.error().message(), "chunk request failed after 0 attempts");
  EXPECT_EQ(taken.load(), 0);
}

TEST(DhtClient, RetryAfterTheLoopEndedReportsTheClosedQueue) {
  LogCapture logs;
  IoThread io(1);
  auto queue = std::make_shared<CommandQueue>(io.io().get_executor());
  // Closed directly, with no receiver ever made, so each attempt fails at the send.
  queue->close();
  DhtClient client(queue);
  auto r = io.run(client.request_chunk_with_retry(some_peer(), ChunkRequest{"x"}, 3));
  ASSERT_FALSE(r);
  // After real attempts the caller gets the plain error, not the "failed after" text of the case
  // with zero attempts.
  EXPECT_EQ(r.error().message(), "network loop closed");
  // One log line for each of the three attempts: a closed queue does not cut the retries short.
  EXPECT_EQ(logs.matching(": connection failed: network loop closed").size(), 3u);
}

}  // namespace
}  // namespace vorsel::test
