/*
 * Builds a namespace from text, checking its length in bytes; empty text is accepted.
 */
#include "libp2p/protocols/rendezvous/namespace.hpp"

namespace libp2p::rendezvous {

Result<Namespace> Namespace::make(std::string text) {
  if (text.size() > kMaxNamespaceLength) return fail(Errc::invalid_input, "NamespaceTooLong");
  return Namespace(std::move(text));
}

}  // namespace libp2p::rendezvous
