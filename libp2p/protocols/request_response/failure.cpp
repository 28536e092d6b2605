/*
 * Turns failure values into the fixed strings that retry rules match on. Both directions share one
 * helper for the Io text, so an I/O error reads the same either way.
 */
#include "libp2p/protocols/request_response/failure.hpp"

namespace libp2p::request_response {

namespace {
// An Io failure without a stored error is shown as kind Other, so the optional is never
// dereferenced empty.
std::string io_debug(const std::optional<IoError>& e) {
  return "Io(" + (e ? e->debug() : IoError::kind_only(IoErrorKind::Other).debug()) + ")";
}
}  // namespace

std::string OutboundFailure::debug() const {
  switch (kind) {
    case Kind::DialFailure: return "DialFailure";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::Io: return io_debug(io);
  }
  // Reached only if `kind` holds no named enumerator.
  return "Io(Kind(Other))";
}

std::string InboundFailure::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::ResponseOmission: return "ResponseOmission";
    case Kind::Io: return io_debug(io);
  }
  return "Io(Kind(Other))";
}

}  // namespace libp2p::request_response
