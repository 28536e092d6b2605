#include "libp2p/protocols/gossipsub/rpc_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

namespace libp2p::gossipsub {
namespace {

TEST(RpcQueue, PayloadIsBoundedAndControlHasAReserve) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 3, 1024);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.try_push(Bytes{uint8_t(i)}));
  EXPECT_FALSE(q.try_push(Bytes{9}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push_control(Bytes{uint8_t(10 + i)}));
  EXPECT_FALSE(q.push_control(Bytes{99}));  // a peer that reads nothing gets nothing more
  EXPECT_EQ(*q.try_pop(), Bytes{0});        // order is kept across both kinds
  EXPECT_TRUE(q.try_push(Bytes{3}));
  EXPECT_EQ(q.size(), 6u);
}

// A peer that never reads: what is held for it stays within its bound, payload within all
// but control's eighth of it, the oldest payload going first; control takes the room of
// waiting payload when it needs it and keeps its place in the order.
TEST(RpcQueue, PayloadIsBoundedInBytesOldestFirst) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 2'000, 16);  // payload may use 14 of 16 bytes
  auto rpc = [](uint8_t tag, size_t size) { return Bytes(size, tag); };
  EXPECT_TRUE(q.try_push(rpc(1, 6)));
  EXPECT_TRUE(q.push_control(rpc(2, 3)));
  EXPECT_TRUE(q.try_push(rpc(3, 6)));
  EXPECT_EQ(q.take_evicted(), 0u);
  EXPECT_TRUE(q.try_push(rpc(4, 6)));  // 18 payload bytes would wait: the oldest goes
  EXPECT_EQ(q.take_evicted(), 1u);
  EXPECT_EQ(q.take_evicted(), 0u);
  EXPECT_EQ(q.bytes(), 15u);
  EXPECT_FALSE(q.try_push(rpc(5, 15)));  // larger than payload's room
  EXPECT_EQ(q.take_evicted(), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.try_push(rpc(6, 3)));
  EXPECT_EQ(q.bytes(), 3u + 12u);
  EXPECT_EQ(q.take_evicted(), 2u + 1000u - 4u);
  EXPECT_TRUE(q.push_control(rpc(7, 1)));  // 16 of 16 bytes
  EXPECT_TRUE(q.push_control(rpc(8, 4)));  // two payloads make room
  EXPECT_EQ(q.take_evicted(), 2u);
  EXPECT_FALSE(q.push_control(rpc(9, 11)));  // would not fit without payload either: nothing goes
  EXPECT_EQ(q.take_evicted(), 0u);
  EXPECT_EQ(q.bytes(), 14u);
  std::vector<uint8_t> order;
  while (auto b = q.try_pop()) order.push_back(b->front());
  EXPECT_EQ(order, (std::vector<uint8_t>{2, 6, 6, 7, 8}));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.try_push(rpc(10, 14)));
}

// What the writer has taken counts against the peer's bound until it says it is done: a
// write that never ends (a peer that stops reading) holds its batch inside the bound.
TEST(RpcQueue, TakenBatchCountsUntilReleased) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 100, 16);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(q.try_push(Bytes(3, i)));
  std::optional<RpcQueue::Taken> taken;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> { taken = co_await q.pop_batch(5); }, boost::asio::detached);
  io.poll();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->rpcs.size(), 2u);  // up to about the limit, at least one
  EXPECT_EQ(taken->bytes, 6u);
  EXPECT_EQ(q.bytes(), 12u);
  EXPECT_TRUE(q.try_push(Bytes(3, 9)));  // 15 held, 9 of it waiting payload
  EXPECT_TRUE(q.try_push(Bytes(3, 9)));  // the oldest waiting payload makes room
  EXPECT_EQ(q.take_evicted(), 1u);
  EXPECT_EQ(q.bytes(), 15u);
  EXPECT_FALSE(q.push_control(Bytes(11, 1)));  // would not fit beside the batch being written
  q.close();
  EXPECT_EQ(q.bytes(), 6u);  // the batch is still being written
  q.release(taken->bytes);
  EXPECT_EQ(q.bytes(), 0u);
}

// Queues that share a budget hold at most its bound together; a queue over it gives up its
// own oldest payload, and what a queue held is given back when it closes or goes.
TEST(RpcQueue, SharedBudgetBoundsAllQueuesTogether) {
  boost::asio::io_context io;
  auto budget = std::make_shared<SendBudget>(10);
  auto a = std::make_unique<RpcQueue>(io.get_executor(), 100, 16, budget);
  auto b = std::make_unique<RpcQueue>(io.get_executor(), 100, 16, budget);
  EXPECT_TRUE(a->try_push(Bytes(6, 1)));
  EXPECT_TRUE(a->try_push(Bytes(3, 2)));
  EXPECT_FALSE(b->try_push(Bytes(2, 3)));  // b has nothing of its own to give
  EXPECT_TRUE(b->push_control(Bytes(1, 4)));
  EXPECT_EQ(budget->held(), 10u);
  EXPECT_TRUE(a->try_push(Bytes(4, 5)));  // a's oldest goes for it
  EXPECT_EQ(a->take_evicted(), 1u);
  EXPECT_EQ(budget->held(), 8u);
  EXPECT_TRUE(a->drop_oldest_payload());
  EXPECT_EQ(budget->held(), 5u);
  a->close();
  EXPECT_EQ(budget->held(), 1u);
  b.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(RpcQueue, WaitingReaderWakesForItemsAndForClose) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 8, 1024);
  std::vector<Bytes> got;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (auto b = co_await q.pop()) got.push_back(*b);
        ended = true;
      },
      boost::asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  q.try_push(Bytes{1});
  q.push_control(Bytes{2});
  io.poll();
  EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2}}));
  EXPECT_FALSE(ended);
  q.close();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(q.try_push(Bytes{3}));
}

}  // namespace
}  // namespace libp2p::gossipsub
