#pragma once
// What we tell peers about ourselves; kept by the behaviour, read by every handler.

#include <string>
#include <vector>

#include "libp2p/protocols/identify/identify_config.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"

namespace libp2p::identify {

struct LocalInfo {
  PublicKey public_key;
  Config config;
  std::vector<Multiaddr> listen_addrs;
  std::vector<Multiaddr> external_addrs;
  std::vector<std::string> protocols;  // accepted on inbound streams, identify's own included

  // The message for a peer that reaches us from `observed`.
  IdentifyInfo info_for(const Multiaddr& observed) const;
};

}  // namespace libp2p::identify
