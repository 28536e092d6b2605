#pragma once
// The relay client on one connection to a relay: accepts the relay's stop streams (inbound
// circuits) for the member, and keeps the connection open while a reservation lives on it.

#include <memory>

#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::relay {

// What the member knows of one connection; shared with its handler.
struct RelayConnection {
  swarm::ConnectionId id;
  PeerId peer;
  swarm::HandlerContextPtr ctx;
  int reservations = 0;
  bool closed = false;
};

// Sent to the member for each stop stream.
struct InboundStopStream {
  std::shared_ptr<swarm::NegotiatedStream> stream;  // shared: std::any needs a copyable value
};

class Handler final : public swarm::ConnectionHandler {
 public:
  explicit Handler(std::shared_ptr<RelayConnection> conn) : conn_(std::move(conn)) {}

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  bool keep_alive() const override { return conn_->reservations > 0; }
  void on_connection_closed() override { conn_->closed = true; }

 private:
  std::shared_ptr<RelayConnection> conn_;
};

}  // namespace libp2p::relay
