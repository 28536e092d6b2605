#pragma once
// Why a rendezvous point refused a request. The values are those of the wire.

#include <cstdint>
#include <optional>
#include <string_view>

namespace libp2p::rendezvous {

enum class ErrorCode : uint32_t {
  InvalidNamespace = 100,
  InvalidSignedPeerRecord = 101,
  InvalidTtl = 102,
  InvalidCookie = 103,
  NotAuthorized = 200,
  InternalError = 300,
  Unavailable = 400,  // also used when the point could not be reached or answered badly
};

// "InvalidNamespace", "NotAuthorized", ...
std::string_view error_code_name(ErrorCode code) noexcept;
// nullopt for a value the protocol does not define (and for OK, which is no error).
std::optional<ErrorCode> error_code_from_wire(uint32_t status) noexcept;

}  // namespace libp2p::rendezvous
