#pragma once
// What AutoNAT believes about our reachability.

#include <string>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::autonat {

struct NatStatus {
  enum class Kind { unknown, private_, public_ };
  Kind kind = Kind::unknown;
  Multiaddr address;  // with public_: the address a server reached us at

  static NatStatus unknown() { return {}; }
  static NatStatus private_status() { return {Kind::private_, {}}; }
  static NatStatus public_at(Multiaddr a) { return {Kind::public_, std::move(a)}; }

  bool is_public() const noexcept { return kind == Kind::public_; }
  bool operator==(const NatStatus&) const = default;

  // "Unknown", "Private", "Public(/ip4/1.2.3.4/tcp/4001)".
  std::string debug() const;
};

}  // namespace libp2p::autonat
