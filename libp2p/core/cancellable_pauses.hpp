#pragma once
// Pauses that one call ends early: a connection's coroutines wait here and are all woken
// when it closes. Whoever pauses must keep the set alive until its pause returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

namespace libp2p {

class CancellablePauses {
 public:
  // Returns after `d`, or sooner once cancel_all() is called.
  template <class Duration>
  boost::asio::awaitable<void> pause(const boost::asio::any_io_executor& ex, Duration d) {
    boost::asio::steady_timer timer(ex, d);
    auto it = timers_.insert(timers_.end(), &timer);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    timers_.erase(it);
  }

  void cancel_all() {
    for (auto* t : timers_) t->cancel();
  }

 private:
  std::list<boost::asio::steady_timer*> timers_;
};

}  // namespace libp2p
