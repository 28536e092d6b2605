#pragma once
// I/O errors of request-response exchanges. They keep a kind and, when the codec itself
// refused something, a message; callers read their debug form, so its three shapes live
// here only:
//   Custom { kind: InvalidData, error: "request too large: 257 > 256" }
//   Kind(UnexpectedEof)
//   Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/core/error.hpp"

namespace libp2p::request_response {

// Kind names are CamelCase and none contains a word that retry rules look for.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError {
 public:
  static IoError kind_only(IoErrorKind kind) { return IoError(kind, Shape::kind, 0, {}); }
  static IoError custom(IoErrorKind kind, std::string message) {
    return IoError(kind, Shape::custom, 0, std::move(message));
  }
  static IoError os(int code, IoErrorKind kind, std::string message) {
    return IoError(kind, Shape::os, code, std::move(message));
  }
  // A stream failure in this stack's error values: the end of the stream, resets and
  // time-outs keep only their kind; anything else carries its text.
  static IoError from_stream_error(const Error& e);

  IoErrorKind kind() const noexcept { return kind_; }
  // The message of a custom or OS error.
  const std::optional<std::string>& message() const noexcept { return message_; }
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  enum class Shape { kind, custom, os };
  IoError(IoErrorKind k, Shape s, int code, std::optional<std::string> m)
      : kind_(k), shape_(s), code_(code), message_(std::move(m)) {}

  IoErrorKind kind_;
  Shape shape_;
  int code_;
  std::optional<std::string> message_;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

}  // namespace libp2p::request_response
