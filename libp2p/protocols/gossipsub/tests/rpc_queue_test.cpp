#include "libp2p/protocols/gossipsub/rpc_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

// A peer that never reads: payload stays within the byte bound, the oldest payload going
// first, while control keeps its own reserve and its place in the order.
TEST(RpcQueue, PayloadIsBoundedInBytesOldestFirst) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 100, 10);
  auto rpc = [](uint8_t tag, size_t size) { return Bytes(size, tag); };
  EXPECT_TRUE(q.try_push(rpc(1, 4)));
  EXPECT_TRUE(q.push_control(rpc(2, 3)));
  EXPECT_TRUE(q.try_push(rpc(3, 4)));
  EXPECT_EQ(q.take_evicted(), 0u);
  EXPECT_TRUE(q.try_push(rpc(4, 4)));  // 12 payload bytes would wait: the oldest goes
  EXPECT_EQ(q.take_evicted(), 1u);
  EXPECT_EQ(q.take_evicted(), 0u);
  EXPECT_EQ(q.bytes(), 11u);
  EXPECT_FALSE(q.try_push(rpc(5, 11)));  // larger than the whole bound
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.try_push(rpc(6, 3)));
  EXPECT_EQ(q.bytes(), 3u + 9u);
  EXPECT_EQ(q.take_evicted(), 1000u - 1u);
  EXPECT_TRUE(q.push_control(rpc(7, 7)));   // control: 10 of its 10 bytes
  EXPECT_FALSE(q.push_control(rpc(8, 1)));
  std::vector<uint8_t> order;
  while (auto b = q.try_pop()) order.push_back(b->front());
  EXPECT_EQ(order, (std::vector<uint8_t>{2, 6, 6, 6, 7}));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.try_push(rpc(9, 10)));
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
