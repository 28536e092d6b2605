#pragma once
// Ids of request-response exchanges, unique per behaviour. Debug form: the type's name with
// the number in parentheses, e.g. "OutboundRequestId(7)".

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace libp2p::request_response {

struct OutboundRequestId {
  uint64_t value = 0;
  auto operator<=>(const OutboundRequestId&) const = default;
  std::string debug() const { return "OutboundRequestId(" + std::to_string(value) + ")"; }
};

struct InboundRequestId {
  uint64_t value = 0;
  auto operator<=>(const InboundRequestId&) const = default;
  std::string debug() const { return "InboundRequestId(" + std::to_string(value) + ")"; }
};

}  // namespace libp2p::request_response

template <>
struct std::hash<libp2p::request_response::OutboundRequestId> {
  size_t operator()(const libp2p::request_response::OutboundRequestId& i) const noexcept {
    return std::hash<uint64_t>{}(i.value);
  }
};
template <>
struct std::hash<libp2p::request_response::InboundRequestId> {
  size_t operator()(const libp2p::request_response::InboundRequestId& i) const noexcept {
    return std::hash<uint64_t>{}(i.value);
  }
};
