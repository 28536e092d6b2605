/*
 * Turns a NatStatus into short text, showing the address only for the public kind.
 */
#include "libp2p/protocols/autonat/nat_status.hpp"

namespace libp2p::autonat {

std::string NatStatus::debug() const {
  switch (kind) {
    case Kind::unknown: return "Unknown";
    case Kind::private_: return "Private";
    case Kind::public_: return "Public(" + address.to_string() + ")";
  }
  return "Unknown";
}

}  // namespace libp2p::autonat
