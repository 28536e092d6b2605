/*
 * Dials and listens for TCP connections and hands each one out as a RawConnection, a TcpStream
 * with its local and remote addresses. listen() binds an acceptor and gives it to a TcpListener,
 * whose next() reports the bound addresses first and accepted connections after them. The listener
 * enters its port in a ListenPorts shared with the transport, and dial() binds outbound sockets to
 * such a port when port reuse is on. If that port can't serve a dial, the dial falls back to a
 * fresh one. Sharing the port table lets a listener outlive its transport.
 */
#include "libp2p/transport/tcp_transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "libp2p/transport/tcp_stream.hpp"

namespace libp2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

namespace {

bool is_name(Proto p) {
  return p == Proto::dns || p == Proto::dns4 || p == Proto::dns6 || p == Proto::dnsaddr;
}

// A name fails as unsupported and other unusable addresses as invalid_input, so callers can tell
// an address that is merely not resolved here from a wrong one.
Result<tcp::endpoint> to_endpoint(const Multiaddr& addr) {
  auto ip_port = addr.without_trailing_p2p().tcp_endpoint();
  if (!ip_port) {
    const auto& parts = addr.components();
    if (!parts.empty() && is_name(parts.front().proto))
      return fail(Errc::unsupported, "tcp: name resolution is not supported: " + addr.to_string());
    return fail(Errc::invalid_input, "tcp: not a tcp address: " + addr.to_string());
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(ip_port->ip, ec);
  if (ec) return fail(Errc::invalid_input, "tcp: bad ip in " + addr.to_string());
  return tcp::endpoint(ip, ip_port->port);
}

Multiaddr to_multiaddr(const tcp::endpoint& ep) {
  auto ip = ep.address();
  // A v4 peer on a dual-stack socket shows up v4-mapped; report it as plain ip4.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Multiaddr::from_tcp(ip.to_string(), ep.port());
}

// The machine's addresses of one family, in the order the system lists them.
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty; listening on a wildcard address then still succeeds but reports
  // no address.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry can come without an address, and reading its family would dereference
    // null.
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // The socket structure holds network byte order, while address_v4 takes the number in host
      // order.
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      out.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

// SO_REUSEPORT would let a second listener share a port that is in use; a plain bind
// first tells us whether anyone holds it.
Result<void> check_port_free(const tcp::endpoint& ep) {
  // Port 0 lets the system pick a free port, so there is nothing to probe.
  if (ep.port() == 0) return {};
  int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken; a live
  // listener still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0)
    return std::unexpected(from_asio(boost::system::error_code(err, boost::system::system_category()),
                                     "tcp listen on " + to_multiaddr(ep).to_string()));
  return {};
}

}  // namespace

namespace {

// Ports we listen on, for outbound port reuse. Dials may run on any thread.
struct ListenPorts {
  std::mutex mu;
  // Multisets, because two listeners can hold one port on different addresses. With 4001 entered
  // twice, closing one listener leaves the other entry for dials.
  std::multiset<uint16_t> v4, v6;

  void add(uint16_t port, bool is_v6) {
    std::lock_guard lock(mu);
    (is_v6 ? v6 : v4).insert(port);
  }
  void remove(uint16_t port, bool is_v6) {
    std::lock_guard lock(mu);
    auto& s = is_v6 ? v6 : v4;
    // Erasing by iterator drops a single entry; erasing by value would drop those of other
    // listeners on this port too.
    if (auto it = s.find(port); it != s.end()) s.erase(it);
  }
  // The sets are sorted, so this gives the lowest port: with listeners on 4001 and 5001, dials
  // share 4001.
  std::optional<uint16_t> any(bool is_v6) {
    std::lock_guard lock(mu);
    auto& s = is_v6 ? v6 : v4;
    if (s.empty()) return std::nullopt;
    return *s.begin();
  }
};

}  // namespace

struct TcpTransport::State {
  asio::any_io_executor executor;
  TcpConfig config;
  std::shared_ptr<ListenPorts> ports = std::make_shared<ListenPorts>();
};

namespace {

class TcpListener final : public Listener {
 public:
  TcpListener(asio::any_io_executor executor, bool nodelay, std::shared_ptr<ListenPorts> ports,
              tcp::acceptor acceptor, std::vector<Multiaddr> addrs, uint16_t port, bool v6)
      : executor_(std::move(executor)),
        nodelay_(nodelay),
        ports_(std::move(ports)),
        acceptor_(std::move(acceptor)),
        port_(port),
        v6_(v6) {
    for (auto& a : addrs) pending_.push_back(ListenerNewAddress{std::move(a)});
    ports_->add(port_, v6_);
  }
  ~TcpListener() override {
    close();
  }

  // Accept errors are retried inside, so the one failure a caller sees is closed. The listener
  // must stay alive while a call is pending, since its members are read again after each wait.
  awaitable<Result<ListenerEvent>> next() override {
    if (!pending_.empty()) {
      ListenerEvent ev = std::move(pending_.front());
      pending_.pop_front();
      co_return ev;
    }
    for (;;) {
      // Checked on every round, because close() may run during the back-off, when no accept is
      // pending to be aborted.
      if (closed_) co_return fail(Errc::closed, "tcp listener closed");
      auto [ec, socket] = co_await acceptor_.async_accept(executor_, asio::as_tuple(asio::use_awaitable));
      // An accept can succeed just before close() runs; the flag drops that late connection as
      // well.
      if (closed_ || ec == asio::error::operation_aborted) co_return fail(Errc::closed, "tcp listener closed");
      if (ec) {
        // Out of descriptors and the like pass; back off briefly instead of spinning.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      boost::system::error_code ignored;
      // Failing to set the option doesn't cost the connection, as the next call overwrites the
      // error.
      socket.set_option(tcp::no_delay(nodelay_), ignored);
      auto local = socket.local_endpoint(ignored);
      auto remote = socket.remote_endpoint(ignored);
      if (ignored) continue;  // already gone
      RawConnection raw;
      raw.local_addr = to_multiaddr(local);
      raw.remote_addr = to_multiaddr(remote);
      // The socket moves away here, so its addresses had to be read first.
      raw.stream = std::make_unique<TcpStream>(std::move(socket));
      co_return ListenerEvent(std::move(raw));
    }
  }

  // Closing the acceptor aborts a pending accept, which ends next(). The flag matters because the
  // destructor calls this again: a second remove could take the entry of another listener on the
  // same port.
  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ports_->remove(port_, v6_);
  }

 private:
  asio::any_io_executor executor_;
  bool nodelay_;
  std::shared_ptr<ListenPorts> ports_;
  tcp::acceptor acceptor_;
  std::deque<ListenerEvent> pending_;
  uint16_t port_;
  bool v6_;
  bool closed_ = false;
};

}  // namespace

TcpTransport::TcpTransport(asio::any_io_executor executor, TcpConfig config)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->config = config;
}

TcpTransport::~TcpTransport() = default;

// Apart from a trailing peer id, the address must be exactly an IP or name followed by tcp, so
// anything layered on top of tcp is turned down. Names pass although dial() refuses them; the
// caller then gets its error about name resolution.
bool TcpTransport::can_handle(const Multiaddr& addr) const {
  if (addr.is_circuit()) return false;
  const Multiaddr bare = addr.without_trailing_p2p();
  const auto& parts = bare.components();
  if (parts.size() != 2 || parts[1].proto != Proto::tcp) return false;
  auto p = parts[0].proto;
  return p == Proto::ip4 || p == Proto::ip6 || is_name(p);
}

namespace {

// A socket for dialling `target`, bound to `local_port` when given (port reuse).
Result<tcp::socket> outbound_socket(const asio::any_io_executor& executor, const tcp::endpoint& target,
                                    bool port_reuse, std::optional<uint16_t> local_port) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(target.protocol(), ec);
  if (ec) return std::unexpected(from_asio(ec, "tcp socket"));
  if (!port_reuse) return socket;
  // Both options must be set before the bind, or the port held by the listener could not be
  // shared. Their own errors go unchecked; if sharing doesn't work, the bind reports it.
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  socket.set_option(reuse_port(true), ec);
  if (local_port) {
    // The wildcard address fixes the port alone and leaves the source address to the system's
    // routing.
    auto any = target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any());
    socket.bind(tcp::endpoint(any, *local_port), ec);
    if (ec) return std::unexpected(from_asio(ec, "tcp bind"));
  }
  return socket;
}

// With a time-out, the connect races a timer and the first to complete cancels the other. Because
// as_tuple returns errors as values, a refused connect also counts as complete and comes back at
// once instead of waiting for the timer.
awaitable<boost::system::error_code> connect(tcp::socket& socket, const tcp::endpoint& target,
                                             std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (!timeout) {
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::steady_timer timer(socket.get_executor(), *timeout);
  auto r = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return asio::error::timed_out;
  // The outer get picks the connect branch of the variant, the inner one the error code from its
  // tuple.
  co_return std::get<0>(std::get<0>(r));
}

}  // namespace

// `addr` is held by reference and read again after the connect, so it must live until the dial
// ends.
awaitable<Result<RawConnection>> TcpTransport::dial(const Multiaddr& addr, asio::any_io_executor executor) {
  auto target = to_endpoint(addr);
  if (!target) co_return fail(std::move(target).error());
  // This copy keeps the config and port table alive if the transport is destroyed during the
  // connect.
  auto state = state_;
  const auto& cfg = state->config;

  // Stays empty when reuse is off, no listener of that family is open, or the ports match. With a
  // listener on 4001, a dial to port 4001 leaves from a port the system picks, and one to port
  // 4002 leaves from 4001.
  std::optional<uint16_t> reuse;
  if (cfg.port_reuse) reuse = state->ports->any(target->address().is_v6());
  // Same port on both ends would connect the socket to itself on this host.
  if (reuse && *reuse == target->port()) reuse.reset();

  auto socket = outbound_socket(executor, *target, cfg.port_reuse, reuse);
  if (!socket && reuse) {
    reuse.reset();  // failing to share the port is no reason to fail the dial
    socket = outbound_socket(executor, *target, cfg.port_reuse, reuse);
  }
  if (!socket) co_return fail(std::move(socket).error());
  auto ec = co_await connect(*socket, *target, cfg.connect_timeout);
  // A second connection from the shared port to the same remote would repeat the
  // address pair; such a dial goes out from a fresh port instead.
  if (reuse && (ec.value() == EADDRNOTAVAIL || ec == asio::error::address_in_use)) {
    // The old socket is still bound to the shared port, so the second try needs a new one. The
    // time-out starts afresh for it.
    socket = outbound_socket(executor, *target, cfg.port_reuse, std::nullopt);
    if (!socket) co_return fail(std::move(socket).error());
    ec = co_await connect(*socket, *target, cfg.connect_timeout);
  }
  if (ec) co_return std::unexpected(from_asio(ec, "tcp connect to " + addr.to_string()));

  // The connection is up by now, so errors from here on no longer fail the dial.
  socket->set_option(tcp::no_delay(cfg.nodelay), ec);
  RawConnection raw;
  raw.local_addr = to_multiaddr(socket->local_endpoint(ec));
  // Reports the address as it was dialled, with any peer id it carried.
  raw.remote_addr = addr;
  raw.stream = std::make_unique<TcpStream>(std::move(*socket));
  co_return raw;
}

Result<ListenerPtr> TcpTransport::listen(const Multiaddr& addr) {
  if (addr.last_peer_id()) return fail(Errc::invalid_input, "tcp: cannot listen on a /p2p/ address: " + addr.to_string());
  LIBP2P_TRY(auto ep, to_endpoint(addr));
  const auto& cfg = state_->config;
  // Needed in this mode alone: without SO_REUSEPORT, the real bind below fails by itself on a port
  // another listener holds.
  if (cfg.port_reuse) {
    if (auto free = check_port_free(ep); !free) return fail(std::move(free).error());
  }

  tcp::acceptor acceptor(state_->executor);
  boost::system::error_code ec;
  std::string what = "tcp listen on " + addr.to_string();
  acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected(from_asio(ec, what));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (cfg.port_reuse) acceptor.set_option(reuse_port(true), ec);
  // The socket then takes IPv6 traffic alone, so an IPv4 listener can use the same port number, in
  // line with the separate port sets.
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return std::unexpected(from_asio(ec, what));
  acceptor.listen(cfg.listen_backlog, ec);
  if (ec) return std::unexpected(from_asio(ec, what));
  // Read back from the socket, since a request for port 0 has a real number only after the bind.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(from_asio(ec, what));

  std::vector<Multiaddr> addrs;
  if (local.address().is_unspecified()) {
    for (const auto& ip : interface_addresses(local.address().is_v6())) {
      auto a = to_multiaddr(tcp::endpoint(ip, local.port()));
      if (!a.empty()) addrs.push_back(std::move(a));  // scoped v6 addresses have no text form here
    }
  } else {
    addrs.push_back(to_multiaddr(local));
  }
  // The constructor enters the port in the shared table, so a listen that failed above leaves no
  // entry behind.
  return std::make_unique<TcpListener>(state_->executor, cfg.nodelay, state_->ports, std::move(acceptor), std::move(addrs), local.port(),
                                       local.address().is_v6());
}

}  // namespace libp2p
