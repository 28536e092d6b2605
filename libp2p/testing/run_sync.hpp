#pragma once
// Runs one coroutine to completion on a private io_context (tests only).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::test {

template <class T>
T run_sync(awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace libp2p::test
