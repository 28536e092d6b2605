#pragma once
// Bounds one step on a stream in time: on expiry the stream is reset, which ends the pending
// read or write, and the step fails with Errc::timeout.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"

namespace libp2p::kad {

template <class T>
awaitable<Result<T>> with_timeout(ByteStream& s, Clock::duration limit, awaitable<Result<T>> op, std::string what) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expired = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  // The flags decide, not the stream: the callback may run after the step is over.
  timer.async_wait([&s, expired, finished](const boost::system::error_code& ec) {
    if (ec || *finished) return;
    *expired = true;
    s.reset();
  });
  auto r = co_await std::move(op);
  *finished = true;
  timer.cancel();
  if (*expired) co_return fail(Errc::timeout, what + " timed out");
  co_return r;
}

}  // namespace libp2p::kad
