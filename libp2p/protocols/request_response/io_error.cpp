/*
 * Maps stream failures to the I/O errors of request-response exchanges and renders those errors as
 * text. The mapping picks a kind and decides whether the failure's own text survives; the shape
 * recorded then selects the layout that debug prints.
 */
#include "libp2p/protocols/request_response/io_error.hpp"

#include "libp2p/core/debug_quote.hpp"

namespace libp2p::request_response {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

IoError IoError::from_stream_error(const Error& e) {
  switch (e.code()) {
    case Errc::eof: return kind_only(IoErrorKind::UnexpectedEof);
    case Errc::reset: return kind_only(IoErrorKind::ConnectionReset);
    case Errc::timeout: return kind_only(IoErrorKind::TimedOut);
    // Closed and cancelled streams lose their text too: a closed one prints as Kind(BrokenPipe).
    case Errc::closed: return kind_only(IoErrorKind::BrokenPipe);
    case Errc::cancelled: return kind_only(IoErrorKind::Interrupted);
    // Both codes become InvalidData, so only the kept text tells them apart.
    case Errc::frame_too_large:
    case Errc::protocol_violation: return custom(IoErrorKind::InvalidData, e.full());
    // Handler::outbound checks for this kind to report unsupported protocols instead of an I/O
    // error, so merging it into Other would change the failure reported.
    case Errc::unsupported: return custom(IoErrorKind::Unsupported, e.full());
    default: return custom(IoErrorKind::Other, e.full());
  }
}

std::string IoError::debug() const {
  std::string kind(io_error_kind_name(kind_));
  switch (shape_) {
    case Shape::kind: return "Kind(" + kind + ")";
    // custom() and os() always store a message, even an empty one; the fallback only guards the
    // optional.
    case Shape::custom: return "Custom { kind: " + kind + ", error: " + debug_quoted(message_.value_or("")) + " }";
    case Shape::os:
      return "Os { code: " + std::to_string(code_) + ", kind: " + kind + ", message: " + debug_quoted(message_.value_or("")) +
             " }";
  }
  return "Kind(" + kind + ")";
}

}  // namespace libp2p::request_response
