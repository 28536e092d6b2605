#pragma once
// TCP for /ip4/../tcp/N and /ip6/../tcp/N. Names are never resolved: a /dns* address fails.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/transport/transport.hpp"

namespace libp2p {

struct TcpConfig {
  static constexpr int kDefaultBacklog = 1024;

  bool nodelay = true;
  int listen_backlog = kDefaultBacklog;
  // Listener and outbound sockets share the port (SO_REUSEADDR + SO_REUSEPORT), and
  // outbound sockets bind to a listening port: NAT hole punching needs both.
  bool port_reuse = true;
  // Without a value the system's connect time-out applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

class TcpTransport final : public Transport {
 public:
  // `executor` runs the listeners; dials run on the executor they are given.
  explicit TcpTransport(boost::asio::any_io_executor executor, TcpConfig config = {});
  ~TcpTransport() override;

  bool can_handle(const Multiaddr& addr) const override;
  awaitable<Result<RawConnection>> dial(const Multiaddr& addr,
                                        boost::asio::any_io_executor executor) override;
  // Listening on 0.0.0.0 reports one address per IPv4 interface address, with the real
  // port when port 0 was asked for.
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace libp2p
