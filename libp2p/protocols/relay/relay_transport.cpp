#include "libp2p/protocols/relay/relay_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::relay {

namespace asio = boost::asio;

Transport::Transport(std::shared_ptr<Behaviour> behaviour, asio::any_io_executor swarm_executor)
    : behaviour_(behaviour), swarm_executor_(std::move(swarm_executor)) {}

bool Transport::can_handle(const Multiaddr& addr) const { return addr.is_circuit(); }

awaitable<Result<RawConnection>> Transport::dial(const Multiaddr& addr, asio::any_io_executor) {
  // The member lives on the swarm strand; the circuit is set up there and the stream, a
  // muxed one, may then be used from the connection's strand.
  co_return co_await asio::co_spawn(swarm_executor_, Behaviour::open_circuit(behaviour_, addr), asio::use_awaitable);
}

Result<ListenerPtr> Transport::listen(const Multiaddr& addr) {
  auto parsed = parse_circuit_address(addr);
  if (!parsed) return fail(std::move(parsed).error());
  if (parsed->target) return fail(Errc::invalid_input, "cannot listen on " + addr.to_string() + ": it names a target peer");
  auto b = behaviour_.lock();
  if (!b) return fail(Errc::closed, "relay client stopped");
  Multiaddr listen_addr = addr.with_p2p(b->local_peer());
  auto queue = std::make_shared<CircuitQueue>(swarm_executor_, *parsed, std::move(listen_addr));
  b->start_listening(queue, swarm_executor_);
  return ListenerPtr(std::make_unique<CircuitListener>(std::move(queue)));
}

}  // namespace libp2p::relay
