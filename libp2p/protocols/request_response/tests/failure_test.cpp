/*
 * Pins the exact text that failures, I/O errors and request ids render through debug(). Each test
 * walks a table or an enum range and compares strings literally, so a change in spacing, quoting
 * or a kind name fails here. The last test also covers how a stream error code becomes an IoError
 * before it is rendered.
 */
#include <gtest/gtest.h>

#include "libp2p/protocols/request_response/failure.hpp"
#include "libp2p/protocols/request_response/request_id.hpp"

namespace libp2p::request_response {
namespace {

TEST(RequestResponseFailure, DebugFormsHaveTheShapesRetryRulesRead) {
  struct Case {
    std::string debug;
    const char* expected;
  } cases[] = {
      {OutboundFailure::dial_failure().debug(), "DialFailure"},
      {OutboundFailure::timeout().debug(), "Timeout"},
      {OutboundFailure::connection_closed().debug(), "ConnectionClosed"},
      {OutboundFailure::unsupported_protocols().debug(), "UnsupportedProtocols"},
      {OutboundFailure::io_error(IoError::custom(IoErrorKind::InvalidData, "response too large: 307201 > 307200"))
           .debug(),
       "Io(Custom { kind: InvalidData, error: \"response too large: 307201 > 307200\" })"},
      {OutboundFailure::io_error(IoError::kind_only(IoErrorKind::UnexpectedEof)).debug(), "Io(Kind(UnexpectedEof))"},
      {OutboundFailure::io_error(IoError::kind_only(IoErrorKind::WriteZero)).debug(), "Io(Kind(WriteZero))"},
      {OutboundFailure::io_error(IoError::os(104, IoErrorKind::ConnectionReset, "Connection reset by peer")).debug(),
       "Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })"},
      {InboundFailure::timeout().debug(), "Timeout"},
      {InboundFailure::connection_closed().debug(), "ConnectionClosed"},
      {InboundFailure::unsupported_protocols().debug(), "UnsupportedProtocols"},
      {InboundFailure::response_omission().debug(), "ResponseOmission"},
      {InboundFailure::io_error(IoError::custom(IoErrorKind::InvalidData, "say \"hi\"\\\n")).debug(),
       "Io(Custom { kind: InvalidData, error: \"say \\\"hi\\\"\\\\\\n\" })"},
      {OutboundRequestId{7}.debug(), "OutboundRequestId(7)"},
      {InboundRequestId{0}.debug(), "InboundRequestId(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.debug, c.expected);
}

TEST(RequestResponseFailure, NoKindNameContainsARetryWord) {
  const char* words[] = {"ConnectionClosed", "Timeout", "connection", "DialFailure", "Io(Custom", "channel closed"};
  // The loop reaches each kind only while the enumerators run without gaps from 0 and Other stays
  // last; a kind added after Other would go unchecked.
  for (int k = 0; k <= static_cast<int>(IoErrorKind::Other); ++k) {
    std::string name(io_error_kind_name(static_cast<IoErrorKind>(k)));
    // The search is case-sensitive, so ConnectionReset passes although "connection" is on the
    // list, and TimedOut does not contain "Timeout".
    for (const char* w : words) EXPECT_EQ(name.find(w), std::string::npos) << name;
  }
}

TEST(RequestResponseFailure, StreamErrorsKeepTheirKindOrMessage) {
  // Each row gets the same message. The first four codes have a kind of their own and drop it;
  // protocol_violation and io keep it inside Custom.
  struct Case {
    Errc code;
    const char* expected;
  } cases[] = {
      {Errc::eof, "Kind(UnexpectedEof)"},
      {Errc::reset, "Kind(ConnectionReset)"},
      {Errc::timeout, "Kind(TimedOut)"},
      {Errc::closed, "Kind(BrokenPipe)"},
      {Errc::protocol_violation, "Custom { kind: InvalidData, error: \"yamux: bad frame\" }"},
      {Errc::io, "Custom { kind: Other, error: \"yamux: bad frame\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(IoError::from_stream_error(Error(c.code, "yamux: bad frame")).debug(), c.expected);
}

}  // namespace
}  // namespace libp2p::request_response
