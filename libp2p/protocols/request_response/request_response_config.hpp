#pragma once
// Request-response settings. The node passes its own values (for instance a 90 s time-out
// and 100 concurrent streams).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/core/token_bucket.hpp"
#include "libp2p/protocols/request_response/inbound_budget.hpp"

namespace libp2p::request_response {

using namespace std::chrono_literals;

enum class ProtocolSupport { Full, Inbound, Outbound };

struct ProtocolConfig {
  std::string id;
  ProtocolSupport support = ProtocolSupport::Full;
};

struct RequestResponseConfig {
  std::vector<ProtocolConfig> protocols;
  // Inbound: from the accepted stream to the answer's last byte. Outbound: from send_request
  // to the answer's last byte, waiting for a connection or a free stream included.
  std::chrono::milliseconds request_timeout = 10s;
  // Inbound and outbound exchanges open at once on one connection; more inbound streams
  // are refused, more outbound requests wait for a slot.
  size_t max_concurrent_streams = 100;
  // Inbound: an answer of which no byte could be written for this long (the requester does
  // not read it) is reset and its budget bytes given back. 0 leaves only the time-out.
  std::chrono::milliseconds response_stall_timeout = 10s;
  // Inbound: an answer of which no byte could be written for this long marks its connection
  // as one that leaves answers unread: while the inbound budget's total is full, such a
  // connection gives up room to connections that take their answers, and takes none itself.
  std::chrono::milliseconds answer_unread_after = 1s;
  // Inbound: answers of one connection under way at once, from the request handed to the
  // application to the answer's last byte written. A further accepted request waits in
  // arrival order, unseen by the application, until one of them ends: a peer that asks for
  // much and takes nothing makes us build and send this many answers, not as many as its
  // byte budget holds, and honest requesters' requests do not queue behind its own. 0: no
  // limit.
  size_t max_answers_per_connection = 0;
  // Inbound, with max_answers_per_connection set: answers under way at once on a connection
  // whose peer has not yet taken any; each answer it takes to the last byte allows one more,
  // each it leaves unread (resets, or lets stall) one less, never fewer than one, never more
  // than max_answers_per_connection. Answers are then not built far ahead of what the peer
  // shows it reads: a peer that drops its answers soon has one built at a time. 0:
  // max_answers_per_connection from the start, whatever the peer does.
  size_t first_answers_per_connection = 0;
  // Bytes that inbound exchanges may hold until their responses are written; a request
  // past it is refused at once (see InboundBudget).
  InboundBudgetLimits inbound_budget;
  // Inbound: answers a peer lets go unread (it resets the stream, or reads nothing until the
  // stall time-out) at most this many a second on one connection, after a burst: past it
  // the connection's requests get the busy response before the application sees them, so
  // asking and dropping costs the asker. Its answers still under way count as well, since
  // each may yet be left unread: a request is handed to the application only while what is
  // left covers them, itself included, so a peer that asks and reads nothing has no more
  // answers built than it may leave unread. Unset: no limit.
  std::optional<RateLimit> abandoned_responses;
  // The same limit holds for all connections from one IP (an IPv6 /64) together, kept a
  // while after the last of them closes, so reconnecting does not refresh it.
  IpTableLimits abandoned_response_ips;
};

}  // namespace libp2p::request_response
