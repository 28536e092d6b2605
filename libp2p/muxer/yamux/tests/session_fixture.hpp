#pragma once
// Two yamux sessions over a real loopback TCP connection, driven by a small thread pool so
// streams are used from executors other than the sessions' strands.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/transport/tcp_stream.hpp"

// ASSERT for coroutines returning awaitable<void> (gtest's own ASSERT uses a plain return).
#define CO_ASSERT(cond)  \
  switch (0)             \
  case 0:                \
  default:               \
    if (cond)            \
      ;                  \
    else                 \
      co_return ADD_FAILURE() << "failed: " #cond " "

namespace libp2p::yamux::testing {

namespace asio = boost::asio;

// Counts what passes through, so tests can see what a session put on the wire.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> write_all(BytesView data) override {
    written += data.size();
    return inner_->write_all(data);
  }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

  std::atomic<size_t> written{0};

 private:
  ByteStreamPtr inner_;
};

inline std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> tcp_pair(asio::io_context& io) {
  namespace ip = asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto ex = asio::make_strand(io);
  ip::tcp::socket a(ex), b(ex);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(ip::tcp::no_delay(true));
  b.set_option(ip::tcp::no_delay(true));
  return {std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
}

class SessionFixture : public ::testing::Test {
 protected:
  static constexpr int kThreads = 3;

  asio::io_context io;
  asio::any_io_executor client_strand, server_strand;
  CountingStream* client_wire = nullptr;  // owned by the client session: touch it on its strand
  std::shared_ptr<Session> client, server;

  // `wrap_client`, if given, sits between the client session and its socket.
  void start(Config client_config = {}, Config server_config = {},
             std::function<ByteStreamPtr(ByteStreamPtr)> wrap_client = {}) {
    auto [a, b] = tcp_pair(io);
    ByteStreamPtr wire = std::move(a);
    if (wrap_client) wire = wrap_client(std::move(wire));
    auto counted = std::make_unique<CountingStream>(std::move(wire));
    client_wire = counted.get();
    client_strand = asio::make_strand(io);
    server_strand = asio::make_strand(io);
    client = Session::create(client_strand, std::move(counted), true, client_config);
    server = Session::create(server_strand, std::move(b), false, server_config);
  }

  void SetUp() override { start(); }

  // Runs `task` on its own strand while a few threads drive the io_context.
  template <class T>
  T run(awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    drive_until(fut, deadline);
    return fut.get();
  }

  // A stream the client opened and wrote one byte on, and the server's end of it with that
  // byte read; both null if any step failed.
  awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> open_used_stream() {
    auto out = co_await client->open_stream();
    if (!out || !co_await (*out)->write_all(as_bytes("x"))) co_return std::pair<ByteStreamPtr, ByteStreamPtr>{};
    auto in = co_await server->accept_stream();
    Bytes one(1);
    if (!in || !co_await read_exact(**in, one)) co_return std::pair<ByteStreamPtr, ByteStreamPtr>{};
    co_return std::pair{std::move(*out), std::move(*in)};
  }

  template <class F>
  void drive_until(F& fut, std::chrono::seconds deadline) {
    io.restart();
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([this] { io.run(); });
    bool ready = fut.wait_for(deadline) == std::future_status::ready;
    io.stop();
    for (auto& t : threads) t.join();
    if (!ready) throw std::runtime_error("test task hung");
  }
};

// A sleep on the caller's executor.
inline awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

}  // namespace libp2p::yamux::testing
