#include "engine/src/streaming/fetch_priority.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorsel::streaming {

boost::asio::awaitable<void> FetchPriority::ahead_turn(std::chrono::milliseconds longest,
                                                       StreamingCounters* counters) {
  if (!waited_under_way()) co_return;
  if (counters) counters->ahead_fetches_held.fetch_add(1);
  // A waited-on fetch takes a few milliseconds; looking again every millisecond costs
  // nothing beside it, and needs no wake-up from the fetches that end.
  constexpr std::chrono::milliseconds kLookAgain{1};
  const auto until = std::chrono::steady_clock::now() + longest;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (waited_under_way() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kLookAgain);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vorsel::streaming
