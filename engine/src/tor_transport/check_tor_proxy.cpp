/*
 * Awaits one loopback connect and turns its error code into a log line and a bool.
 */
#include "engine/src/tor_transport/check_tor_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel {

boost::asio::awaitable<bool> check_tor_proxy(std::uint16_t port) {
  namespace ip = boost::asio::ip;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  ip::tcp::endpoint endpoint(ip::address_v4::loopback(), port);
  // as_tuple hands the error over as a value; with plain use_awaitable a refused connection would
  // throw instead of giving false.
  auto [ec] = co_await socket.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    log::warn(log::kTor, "[tor] SOCKS5 proxy not reachable at " + addr + ": " + os_error_text(ec.value()));
    co_return false;
  }
  log::info(log::kTor, "[tor] SOCKS5 proxy reachable at " + addr);
  // The connect has already settled the answer, so an error from close must not change it.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

}  // namespace vorsel
