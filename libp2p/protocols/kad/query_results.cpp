/*
 * Renders query outcomes as text and turns a quorum setting into a number of peers. The error
 * texts are put together from shared helpers: debug_peers formats a list through debug_peer, and
 * the debug() methods embed debug_key and the peer helpers, so a change of quoting in a helper
 * shows in every error text that uses it. No state is kept between calls.
 */
#include "libp2p/protocols/kad/query_results.hpp"

#include <algorithm>
#include <cstdio>

namespace libp2p::kad {

std::string QueryId::debug() const { return "QueryId(" + std::to_string(value) + ")"; }

size_t Quorum::resolve(size_t replication_factor) const {
  size_t n = 1;
  switch (kind) {
    case Kind::one: n = 1; break;
    // Integer division rounds down before the 1 is added, so factors of 4 and 5 both give 3, more
    // than half in either case.
    case Kind::majority: n = replication_factor / 2 + 1; break;
    case Kind::all: n = replication_factor; break;
    case Kind::n: n = count; break;
  }
  // Quorum::n(0), or a replication factor of 0 with Kind::all, would give 0; the lower bound makes
  // that 1.
  return std::max<size_t>(n, 1);
}

std::string debug_key(BytesView key) {
  std::string out = "Key(b\"";
  for (uint8_t c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for exactly a backslash, an x, two hex digits and the terminating zero: a newline
      // becomes \x0a.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += "\")";
  return out;
}

std::string debug_peer(const PeerId& peer) { return "PeerId(\"" + peer.to_string() + "\")"; }

std::string debug_peers(const std::vector<PeerId>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += debug_peer(peers[i]);
  }
  return out + "]";
}

std::string PutRecordError::debug() const {
  return std::string(kind == Kind::quorum_failed ? "QuorumFailed" : "Timeout") + " { key: " + debug_key(key) +
         ", success: " + debug_peers(success) + ", quorum: " + std::to_string(quorum) + " }";
}

std::string GetRecordError::debug() const {
  if (kind == Kind::not_found)
    return "NotFound { key: " + debug_key(key) + ", closest_peers: " + debug_peers(closest_peers) + " }";
  return "Timeout { key: " + debug_key(key) + " }";
}

std::string GetProvidersError::debug() const {
  return "Timeout { key: " + debug_key(key) + ", closest_peers: " + debug_peers(closest_peers) + " }";
}

std::string AddProviderError::debug() const { return "Timeout { key: " + debug_key(key) + " }"; }

std::string GetClosestPeersError::debug() const {
  return "Timeout { key: " + debug_key(key) + ", peers: " + debug_peers(peers) + " }";
}

std::string BootstrapError::debug() const {
  return "Timeout { peer: " + debug_peer(peer) + ", num_remaining: Some(" + std::to_string(num_remaining) + ") }";
}

}  // namespace libp2p::kad
