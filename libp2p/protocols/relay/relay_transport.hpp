#pragma once
// The relay client's transport half: dials and listens on circuit addresses by asking the
// member (relay::Behaviour), which owns the relay connections. Add it to the swarm after
// TCP: Swarm::add_transport(std::make_shared<relay::Transport>(behaviour, swarm.executor())).

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "libp2p/protocols/relay/relay_behaviour.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::relay {

class Transport final : public libp2p::Transport {
 public:
  // `swarm_executor`: the strand of the swarm that holds `behaviour`.
  Transport(std::shared_ptr<Behaviour> behaviour, boost::asio::any_io_executor swarm_executor);

  bool can_handle(const Multiaddr& addr) const override;
  // ".../p2p/RELAY/p2p-circuit/p2p/TARGET"
  awaitable<Result<RawConnection>> dial(const Multiaddr& addr, boost::asio::any_io_executor executor) override;
  // ".../p2p/RELAY/p2p-circuit": reserves on the relay and keeps the reservation.
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  std::weak_ptr<Behaviour> behaviour_;
  boost::asio::any_io_executor swarm_executor_;
};

}  // namespace libp2p::relay
