#pragma once
// The relay half that the lab's nodes need until the circuit relay client exists: a
// "circuit" is a TCP connection spliced by the splice_relay program, and both of its ends
// are marked limited.
//   listen "/ip4/R/tcp/P/p2p-circuit": connects out to R:P (the reservation) and hands
//     that connection over as an inbound one, as a relay listener does;
//   dial "/ip4/R/tcp/Q/p2p-circuit/...": TCP to R:Q, which the splice joins to the other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "libp2p/transport/tcp_transport.hpp"

namespace vorsel::netns {

using namespace libp2p;

inline Multiaddr strip_circuit(const Multiaddr& a) {
  Multiaddr out;
  for (const auto& c : a.components())
    if (c.proto != Proto::p2p_circuit && c.proto != Proto::p2p) out.push(c.proto, c.value);
  return out;
}

class RelayStandIn final : public Transport {
 public:
  explicit RelayStandIn(boost::asio::any_io_executor ex) : ex_(ex), tcp_(std::make_shared<TcpTransport>(ex, config())) {}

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
    return std::make_unique<ReservationListener>(ex_, tcp_, addr);
  }

 private:
  // The relay connection must not take the port we punch from.
  static TcpConfig config() {
    TcpConfig c;
    c.port_reuse = false;
    return c;
  }

  class ReservationListener final : public Listener {
   public:
    ReservationListener(boost::asio::any_io_executor ex, std::shared_ptr<TcpTransport> tcp, Multiaddr addr)
        : ex_(ex), tcp_(std::move(tcp)), addr_(std::move(addr)), idle_(ex) {}

    awaitable<Result<ListenerEvent>> next() override {
      ++step_;
      if (step_ == 1) co_return ListenerEvent(ListenerNewAddress{addr_});
      if (step_ == 2) {
        auto raw = co_await tcp_->dial(strip_circuit(addr_), ex_);
        if (!raw) co_return fail(std::move(raw).error());
        raw->limited = true;
        co_return ListenerEvent(std::move(*raw));
      }
      // One circuit per reservation is all the lab needs.
      idle_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await idle_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return fail(Errc::closed, "listener closed");
    }
    void close() override { idle_.cancel(); }

   private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<TcpTransport> tcp_;
    Multiaddr addr_;
    boost::asio::steady_timer idle_;
    int step_ = 0;
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<TcpTransport> tcp_;
};

}  // namespace vorsel::netns
