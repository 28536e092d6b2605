/*
 * Settles on one address by falling through three sources: the environment value, the system's
 * interface list, then the loopback default, which also answers when the list can't be read.
 */
#include "engine/src/dht/advertise_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "engine/src/dht/env_text.hpp"

namespace vorsel {

std::string pick_advertise_ip() {
  if (auto v = env_text("ADVERTISE_IP")) {
    bool blank = std::all_of(v->begin(), v->end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!blank) return *v;
  }
  std::string chosen = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return chosen;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      chosen = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return chosen;
}

}  // namespace vorsel
