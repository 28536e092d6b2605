/*
 * Turns error codes into names for messages and checks raw status numbers before they become an
 * ErrorCode.
 */
#include "libp2p/protocols/rendezvous/error_code.hpp"

namespace libp2p::rendezvous {

std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::InvalidNamespace: return "InvalidNamespace";
    case ErrorCode::InvalidSignedPeerRecord: return "InvalidSignedPeerRecord";
    case ErrorCode::InvalidTtl: return "InvalidTtl";
    case ErrorCode::InvalidCookie: return "InvalidCookie";
    case ErrorCode::NotAuthorized: return "NotAuthorized";
    case ErrorCode::InternalError: return "InternalError";
    case ErrorCode::Unavailable: return "Unavailable";
  }
  // Reached only by a value cast from a number that no enumerator has.
  return "Unknown";
}

std::optional<ErrorCode> error_code_from_wire(uint32_t status) noexcept {
  switch (status) {
    // Must list the same values as the enum: 103 becomes InvalidCookie, while 0 and 104 give
    // nullopt.
    case 100: case 101: case 102: case 103: case 200: case 300: case 400:
      return static_cast<ErrorCode>(status);
    default:
      return std::nullopt;
  }
}

}  // namespace libp2p::rendezvous
