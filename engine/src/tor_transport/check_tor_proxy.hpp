#pragma once
// The Tor proxy probe: one TCP connection attempt to the SOCKS port on 127.0.0.1, closed at
// once without sending anything. No traffic ever goes through the proxy.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vorsel {

inline constexpr std::uint16_t kDefaultTorSocksPort = 9050;

// True when the connection was established; logs the outcome on the tor target.
boost::asio::awaitable<bool> check_tor_proxy(std::uint16_t port);

}  // namespace vorsel
