/*
 * Assembles the outgoing message from the stored settings, with listen and external addresses both
 * filtered by the address policy.
 */
#include "libp2p/protocols/identify/local_info.hpp"

#include <algorithm>

namespace libp2p::identify {

IdentifyInfo LocalInfo::info_for(const Multiaddr& observed) const {
  IdentifyInfo info{.public_key = public_key,
                    .protocol_version = config.protocol_version,
                    .agent_version = config.agent_version};
  info.listen_addrs = advertised_addresses(config.address_policy, listen_addrs);
  for (const auto& a : external_addrs)
    if (may_advertise(config.address_policy, a) && std::ranges::find(info.listen_addrs, a) == info.listen_addrs.end())
      info.listen_addrs.push_back(a);
  info.protocols = protocols;
  // An empty address leaves the field unset, and the encoder then omits it.
  if (!observed.empty()) info.observed_addr = observed;
  return info;
}

}  // namespace libp2p::identify
