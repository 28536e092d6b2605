#pragma once
// A rendezvous namespace: the text peers register and discover under.

#include <compare>
#include <string>

#include "libp2p/core/error.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_config.hpp"

namespace libp2p::rendezvous {

class Namespace {
 public:
  // Refuses a text longer than kMaxNamespaceLength bytes with "NamespaceTooLong".
  static Result<Namespace> make(std::string text);

  const std::string& str() const noexcept { return text_; }
  auto operator<=>(const Namespace&) const = default;

 private:
  explicit Namespace(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

}  // namespace libp2p::rendezvous
