/*
 * Puts error codes and message chains into words for people to read.
 */
#include "libp2p/core/error.hpp"

namespace libp2p {

std::string_view errc_name(Errc c) noexcept {
  switch (c) {
    case Errc::failed: return "failed";
    case Errc::eof: return "end of stream";
    case Errc::timeout: return "timeout";
    case Errc::reset: return "reset";
    case Errc::closed: return "closed";
    case Errc::io: return "i/o error";
    case Errc::protocol_violation: return "protocol violation";
    case Errc::frame_too_large: return "frame too large";
    case Errc::invalid_input: return "invalid input";
    case Errc::unsupported: return "unsupported";
    case Errc::peer_id_mismatch: return "peer id mismatch";
    case Errc::limit_reached: return "limit reached";
    case Errc::cancelled: return "cancelled";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : messages_) {
    // The separator depends on text already written, so empty messages at the front add none.
    // "dial" wrapped around "timeout" gives "dial: timeout".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace libp2p
