/*
 * Connects the pair with blocking calls, so a test starts from an established connection.
 * Coroutines then advance only while run() drives the io_context on the calling thread.
 */
#pragma once
// Two TcpStreams joined over 127.0.0.1, and a helper that runs coroutines to completion.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "libp2p/transport/tcp_stream.hpp"

namespace libp2p::testing {

struct TcpPair {
  std::unique_ptr<TcpStream> dialer;
  std::unique_ptr<TcpStream> listener;
};

inline TcpPair make_tcp_pair(boost::asio::io_context& io) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket a(io), b(io);
  // Port 0 let the system pick a free port. Connecting before accepting works on one thread
  // because the listening socket's backlog completes the handshake.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(ip::tcp::no_delay(true));
  b.set_option(ip::tcp::no_delay(true));
  return {std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
}

// Runs `io` until `task` finishes; the deadline is only a safety net against hangs.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // An io_context that ran out of work stays stopped, and run_one_for would then return at once
  // without running the task.
  io.restart();
  auto until = std::chrono::steady_clock::now() + deadline;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("test task hung");
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

}  // namespace libp2p::testing
