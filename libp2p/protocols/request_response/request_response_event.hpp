#pragma once
// What the request-response member reports to its owner.

#include <optional>
#include <variant>

#include "libp2p/protocols/request_response/failure.hpp"
#include "libp2p/protocols/request_response/response_channel.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::request_response {

template <class Req, class Resp>
struct InboundRequest {
  PeerId peer;
  swarm::ConnectionId connection_id;
  InboundRequestId request_id;
  Req request;
  // Shared so the event stays copyable inside std::any; hand it to send_response.
  std::shared_ptr<ResponseChannel<Resp>> channel;
};

template <class Resp>
struct ResponseReceived {
  PeerId peer;
  swarm::ConnectionId connection_id;
  OutboundRequestId request_id;
  Resp response;
};

struct OutboundFailureEvent {
  PeerId peer;
  std::optional<swarm::ConnectionId> connection_id;  // none when no connection was reached
  OutboundRequestId request_id;
  OutboundFailure error;
};

struct InboundFailureEvent {
  PeerId peer;
  swarm::ConnectionId connection_id;
  InboundRequestId request_id;
  InboundFailure error;
};

struct ResponseSentEvent {
  PeerId peer;
  swarm::ConnectionId connection_id;
  InboundRequestId request_id;
};

template <class Req, class Resp>
using Event = std::variant<InboundRequest<Req, Resp>, ResponseReceived<Resp>, OutboundFailureEvent,
                           InboundFailureEvent, ResponseSentEvent>;

}  // namespace libp2p::request_response
