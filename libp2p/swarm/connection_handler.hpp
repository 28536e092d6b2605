#pragma once
// Per-connection half of a protocol. Each member of the swarm gets one handler per
// connection (or none); the handler lives on the swarm strand, as its member does.

#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/swarm/connection_id.hpp"
#include "libp2p/swarm/endpoint.hpp"
#include "libp2p/swarm/negotiated_stream.hpp"

namespace libp2p::swarm {

// What a handler may ask of its connection. Valid to keep after the connection ended:
// then open_stream fails with Errc::closed and the rest does nothing. Call only on the
// swarm strand (executor()).
class HandlerContext {
 public:
  virtual ~HandlerContext() = default;

  virtual ConnectionId connection_id() const = 0;
  virtual const PeerId& peer() const = 0;
  virtual const Endpoint& endpoint() const = 0;
  virtual bool limited() const = 0;
  // The swarm strand; co_spawn handler work here.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Opens a stream and agrees on the first of `protocols` (in preference order) that the
  // remote accepts; Errc::unsupported when it accepts none. Resumes on the swarm strand.
  virtual awaitable<Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols) = 0;
  // Delivers `event` to this handler's member (NetworkBehaviour::on_connection_handler_event).
  virtual void emit(std::any event) = 0;
  // Tells the swarm keep_alive() may have changed, so idleness is judged again.
  virtual void keep_alive_changed() = 0;
  // Tells the swarm inbound_protocols() changed, so it asks every handler of the
  // connection again; they hear of a change in the set through on_local_protocols_changed.
  virtual void inbound_protocols_changed() {}
  // The protocols the handlers of this connection accept on inbound streams, in member
  // order: what the connection offers to its peer.
  virtual std::vector<std::string> local_protocols() const { return {}; }
  virtual void close_connection() = 0;
  virtual bool is_closed() const = 0;
};

using HandlerContextPtr = std::shared_ptr<HandlerContext>;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // Protocols accepted on inbound streams. Asked when the connection is established and
  // again after HandlerContext::inbound_protocols_changed; when several handlers of a
  // connection list a protocol, the earlier member gets it.
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  // The set of HandlerContext::local_protocols() changed.
  virtual void on_local_protocols_changed() {}
  virtual void on_inbound_stream(NegotiatedStream stream) { (void)stream; }
  // An event its member sent with NotifyHandler.
  virtual void on_behaviour_event(std::any event) { (void)event; }
  // While any handler keeps the connection alive (or a stream is open), it is not
  // closed for idleness.
  virtual bool keep_alive() const { return false; }
  // The connection is gone; the handler is destroyed right after. Work the handler spawned
  // must not touch it afterwards (keep such state in a shared_ptr).
  virtual void on_connection_closed() {}
};

using ConnectionHandlerPtr = std::unique_ptr<ConnectionHandler>;

}  // namespace libp2p::swarm
