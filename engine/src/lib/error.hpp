#pragma once
// The engine's error values: the stack's Error (a chain of messages, outermost first).
// At the command boundary and in HTTP error bodies only error.message() is shown.

#include <cerrno>
#include <string>
#include <system_error>

#include "libp2p/core/error.hpp"

namespace vorsel {

using libp2p::Error;
template <class T = void>
using Result = libp2p::Result<T>;

// A plain message that wraps nothing.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(libp2p::Errc::failed, std::move(message)));
}

// The operating system's own text for an error number, "{description} (os error {n})",
// never with a path in it.
std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace vorsel
