#pragma once
// How a dial is asked for: by address, by peer, or both.

#include <optional>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::swarm {

// When a dial to a named peer goes ahead. A relayed (limited) connection counts as a
// connection only for a dial of relayed addresses alone: a dial that could give a direct
// connection goes ahead beside it. A dial whose condition asks for no dial in progress joins
// the dial under way instead: its addresses are tried after that dial's, it gets that dial's
// id, and its outcome is that dial's.
enum class PeerCondition {
  always,
  disconnected,                  // no connection to the peer
  not_dialing,                   // no dial to the peer in progress
  disconnected_and_not_dialing,  // both
};

struct DialOpts {
  // With a peer, Noise must prove that identity (else Errc::peer_id_mismatch).
  std::optional<PeerId> peer;
  // Tried in order, then those the members name, until one connection succeeds.
  std::vector<Multiaddr> addresses;
  // Ask the members for more addresses (only when a peer is named).
  bool extend_addresses_through_behaviour = true;
  PeerCondition condition = PeerCondition::disconnected_and_not_dialing;
  // Upgrade the dialled connection as if it had been accepted: multistream listener, Noise
  // responder, yamux server. A hole punch is a TCP simultaneous open, where both ends dial
  // and exactly one of them must take the listening part (the identity is still checked).
  bool upgrade_as_listener = false;

  // A dial of one address; a trailing /p2p/<id> names the peer to expect.
  static DialOpts address(Multiaddr addr) {
    DialOpts o;
    o.peer = addr.last_peer_id();
    o.addresses.push_back(std::move(addr));
    o.condition = PeerCondition::always;
    o.extend_addresses_through_behaviour = false;
    return o;
  }
  // A dial of one address that names its peer (a trailing /p2p/<id>): one connection per
  // peer, so it joins a dial of that peer under way and is refused while connected.
  static DialOpts peer_address(Multiaddr addr) {
    DialOpts o = address(std::move(addr));
    if (o.peer) o.condition = PeerCondition::disconnected_and_not_dialing;
    return o;
  }
  // A dial of a peer at the addresses the members know.
  static DialOpts peer_id(PeerId p, std::vector<Multiaddr> addrs = {}) {
    DialOpts o;
    o.peer = std::move(p);
    o.addresses = std::move(addrs);
    return o;
  }
};

}  // namespace libp2p::swarm
