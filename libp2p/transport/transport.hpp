#pragma once
// What the swarm needs from a way of reaching peers (TCP now, relayed circuits later):
// dial an address, listen on one. Both yield raw, not yet secured byte streams.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <variant>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

// A connection before security and multiplexing.
struct RawConnection {
  ByteStreamPtr stream;
  Multiaddr local_addr;
  Multiaddr remote_addr;  // for an inbound connection: the address to send back to
  // True for connections with a data or time budget (relayed circuits); protocols may
  // decline to run over them.
  bool limited = false;
};

// A listener reports its addresses as they become known and hands over accepted connections.
struct ListenerNewAddress {
  Multiaddr address;
};
struct ListenerAddressExpired {
  Multiaddr address;
};
using ListenerEvent = std::variant<ListenerNewAddress, ListenerAddressExpired, RawConnection>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Next event; fails once the listener is closed (Errc::closed) or broken.
  virtual awaitable<Result<ListenerEvent>> next() = 0;
  // Stops accepting; a pending next() ends with Errc::closed.
  virtual void close() = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

class Transport {
 public:
  virtual ~Transport() = default;
  // True when this transport is the one for `addr` (checked before dial or listen).
  virtual bool can_handle(const Multiaddr& addr) const = 0;
  // Connects to `addr` (any trailing /p2p/ component is ignored). The stream's I/O runs
  // on `executor` (the connection's strand).
  virtual awaitable<Result<RawConnection>> dial(const Multiaddr& addr,
                                                boost::asio::any_io_executor executor) = 0;
  virtual Result<ListenerPtr> listen(const Multiaddr& addr) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace libp2p
