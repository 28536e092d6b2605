#pragma once
// Bounds one exchange on a stream in time. On expiry the stream is reset, which ends any
// pending read or write; the exchange then fails with Errc::timeout.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p {

template <class T>
awaitable<Result<T>> with_deadline(ByteStream& s, std::chrono::milliseconds limit, awaitable<Result<T>> op,
                                   std::string what) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  auto expired = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  // The flags, not the stream, decide: the callback may run after the exchange ended.
  timer.async_wait([&s, expired, done](const boost::system::error_code& ec) {
    if (ec || *done) return;
    *expired = true;
    s.reset();
  });
  auto r = co_await std::move(op);
  *done = true;
  timer.cancel();
  if (*expired) co_return fail(Errc::timeout, what + " timed out");
  co_return r;
}

}  // namespace libp2p
