#pragma once
// Error values for the whole stack: a code for programs, a chain of messages for people.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libp2p {

enum class Errc {
  failed,              // anything without a better name
  eof,                 // the remote closed its side cleanly
  timeout,
  reset,               // the stream or connection was reset
  closed,              // used after a local close
  io,                  // socket or file error
  protocol_violation,  // the remote broke the wire protocol
  frame_too_large,
  invalid_input,       // bad text or bytes handed in from outside
  unsupported,         // e.g. no common protocol, unknown key type
  peer_id_mismatch,
  limit_reached,       // a configured limit refused the operation
  cancelled,
};

std::string_view errc_name(Errc c) noexcept;

// Messages are kept outermost first: error.message() is what a caller shows,
// error.full() joins the whole chain with ": ".
class Error {
 public:
  Error(Errc code, std::string message) : code_(code) { messages_.push_back(std::move(message)); }

  Errc code() const noexcept { return code_; }
  const std::string& message() const noexcept { return messages_.front(); }
  const std::vector<std::string>& chain() const noexcept { return messages_; }
  std::string full() const;

  // Wraps the error in an outer message; the code stays.
  Error& context(std::string outer) & {
    messages_.insert(messages_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  bool is(Errc c) const noexcept { return code_ == c; }

 private:
  Errc code_;
  std::vector<std::string> messages_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace libp2p

// Early return on error inside functions returning Result<...> (or awaitable<Result<...>>
// with LIBP2P_CO_TRY). Keeps the happy path readable.
#define LIBP2P_TRY_CONCAT_(a, b) a##b
#define LIBP2P_TRY_CONCAT(a, b) LIBP2P_TRY_CONCAT_(a, b)
#define LIBP2P_TRY(decl, expr)                                             \
  auto LIBP2P_TRY_CONCAT(try_res_, __LINE__) = (expr);                     \
  if (!LIBP2P_TRY_CONCAT(try_res_, __LINE__))                              \
    return std::unexpected(std::move(LIBP2P_TRY_CONCAT(try_res_, __LINE__)).error()); \
  decl = std::move(*LIBP2P_TRY_CONCAT(try_res_, __LINE__))
#define LIBP2P_CO_TRY(decl, expr)                                          \
  auto LIBP2P_TRY_CONCAT(try_res_, __LINE__) = (expr);                     \
  if (!LIBP2P_TRY_CONCAT(try_res_, __LINE__))                              \
    co_return std::unexpected(std::move(LIBP2P_TRY_CONCAT(try_res_, __LINE__)).error()); \
  decl = std::move(*LIBP2P_TRY_CONCAT(try_res_, __LINE__))

// Early return for steps that yield Result<void> (no value to bind).
#define LIBP2P_CHECK(expr)                                            \
  do {                                                                \
    if (auto libp2p_check_ = (expr); !libp2p_check_)                  \
      return std::unexpected(std::move(libp2p_check_).error());       \
  } while (0)
#define LIBP2P_CO_CHECK(expr)                                         \
  do {                                                                \
    if (auto libp2p_check_ = (expr); !libp2p_check_)                  \
      co_return std::unexpected(std::move(libp2p_check_).error());    \
  } while (0)
