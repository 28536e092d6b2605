#pragma once
// The AutoNAT message: a dial request from the client, a dial response from the server.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::autonat {

enum class ResponseStatus : uint32_t {
  ok = 0,
  dial_error = 100,
  dial_refused = 101,
  bad_request = 200,
  internal_error = 300,
};

// "E_DIAL_REFUSED" etc., the names on the wire.
std::string_view status_name(ResponseStatus s) noexcept;

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool operator==(const DialRequest&) const = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::ok;
  std::optional<std::string> status_text;
  std::optional<Multiaddr> address;  // the address that was dialled, with status ok
  bool operator==(const DialResponse&) const = default;
};

using Message = std::variant<DialRequest, DialResponse>;

Bytes encode_message(const Message& message);

// Parses one message body (without its length prefix). Bodies over `max_size`, malformed
// protobuf, an unknown type or status, a request without a valid peer id and an ok
// response without a valid address are refused (Errc::protocol_violation). Request
// addresses that do not parse are skipped, as other stacks do.
Result<Message> decode_message(BytesView body, size_t max_size);

}  // namespace libp2p::autonat
