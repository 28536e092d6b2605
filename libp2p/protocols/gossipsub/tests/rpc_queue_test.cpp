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
  RpcQueue q(io.get_executor(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.try_push(Bytes{uint8_t(i)}));
  EXPECT_FALSE(q.try_push(Bytes{9}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push_control(Bytes{uint8_t(10 + i)}));
  EXPECT_FALSE(q.push_control(Bytes{99}));  // a peer that reads nothing gets nothing more
  EXPECT_EQ(*q.try_pop(), Bytes{0});        // order is kept across both kinds
  EXPECT_TRUE(q.try_push(Bytes{3}));
  EXPECT_EQ(q.size(), 6u);
}

TEST(RpcQueue, WaitingReaderWakesForItemsAndForClose) {
  boost::asio::io_context io;
  RpcQueue q(io.get_executor(), 8);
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
