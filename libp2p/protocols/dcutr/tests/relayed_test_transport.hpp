#pragma once
// Stands in for the circuit relay in tests: "/ip4/127.0.0.1/tcp/P/p2p-circuit" is plain
// TCP to port P, but every connection it makes or accepts is marked limited, so the swarm
// and its members treat it as relayed.

#include <boost/asio/any_io_executor.hpp>

#include "libp2p/transport/tcp_transport.hpp"

namespace libp2p::test {

inline Multiaddr strip_circuit(const Multiaddr& a) {
  Multiaddr out;
  for (const auto& c : a.components())
    if (c.proto != Proto::p2p_circuit && c.proto != Proto::p2p) out.push(c.proto, c.value);
  return out;
}

class RelayedTestTransport final : public Transport {
 public:
  explicit RelayedTestTransport(boost::asio::any_io_executor ex) : tcp_(std::make_shared<TcpTransport>(ex, config())) {}

  bool can_handle(const Multiaddr& addr) const override { return addr.is_circuit(); }

  awaitable<Result<RawConnection>> dial(const Multiaddr& addr, boost::asio::any_io_executor ex) override {
    auto raw = co_await tcp_->dial(strip_circuit(addr), ex);
    if (raw) {
      raw->limited = true;
      raw->remote_addr = addr;
    }
    co_return raw;
  }

  Result<ListenerPtr> listen(const Multiaddr& addr) override {
    auto inner = tcp_->listen(strip_circuit(addr));
    if (!inner) return fail(std::move(inner).error());
    return std::make_unique<MarkingListener>(std::move(*inner));
  }

 private:
  // Its own port: outbound "relayed" sockets must not take the direct listen port.
  static TcpConfig config() {
    TcpConfig c;
    c.port_reuse = false;
    return c;
  }

  class MarkingListener final : public Listener {
   public:
    explicit MarkingListener(ListenerPtr inner) : inner_(std::move(inner)) {}
    awaitable<Result<ListenerEvent>> next() override {
      auto e = co_await inner_->next();
      if (e) {
        if (auto* a = std::get_if<ListenerNewAddress>(&*e)) a->address.push(Proto::p2p_circuit);
        if (auto* x = std::get_if<ListenerAddressExpired>(&*e)) x->address.push(Proto::p2p_circuit);
        if (auto* c = std::get_if<RawConnection>(&*e)) c->limited = true;
      }
      co_return e;
    }
    void close() override { inner_->close(); }

   private:
    ListenerPtr inner_;
  };

  std::shared_ptr<TcpTransport> tcp_;
};

}  // namespace libp2p::test
