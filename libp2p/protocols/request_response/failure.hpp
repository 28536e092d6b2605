#pragma once
// Why an exchange failed. The debug forms ("DialFailure", "Timeout", "ConnectionClosed",
// "UnsupportedProtocols", "ResponseOmission", "Io(<io error debug form>)") are read by
// retry rules, so they are built here only.

#include <optional>
#include <string>

#include "libp2p/protocols/request_response/io_error.hpp"

namespace libp2p::request_response {

struct OutboundFailure {
  enum class Kind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
  Kind kind;
  std::optional<IoError> io;  // with Kind::Io

  static OutboundFailure dial_failure() { return {Kind::DialFailure, {}}; }
  static OutboundFailure timeout() { return {Kind::Timeout, {}}; }
  static OutboundFailure connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static OutboundFailure unsupported_protocols() { return {Kind::UnsupportedProtocols, {}}; }
  static OutboundFailure io_error(IoError e) { return {Kind::Io, std::move(e)}; }

  std::string debug() const;
  bool operator==(const OutboundFailure&) const = default;
};

struct InboundFailure {
  enum class Kind { Timeout, ConnectionClosed, UnsupportedProtocols, ResponseOmission, Io };
  Kind kind;
  std::optional<IoError> io;

  static InboundFailure timeout() { return {Kind::Timeout, {}}; }
  static InboundFailure connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static InboundFailure unsupported_protocols() { return {Kind::UnsupportedProtocols, {}}; }
  static InboundFailure response_omission() { return {Kind::ResponseOmission, {}}; }
  static InboundFailure io_error(IoError e) { return {Kind::Io, std::move(e)}; }

  std::string debug() const;
  bool operator==(const InboundFailure&) const = default;
};

}  // namespace libp2p::request_response
