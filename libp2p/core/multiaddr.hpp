#pragma once
// Multiaddresses (addressing spec), text and binary forms. Supported protocols:
// ip4, ip6, tcp, udp, dns, dns4, dns6, dnsaddr, p2p (alias ipfs on input), p2p-circuit.
// Names are never resolved here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p {

enum class Proto : uint32_t {
  ip4 = 4,
  tcp = 6,
  udp = 273,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  ip6 = 41,
  p2p = 421,
  p2p_circuit = 290,
};

struct MultiaddrComponent {
  Proto proto;
  Bytes value;  // binary value as in the binary form (empty for p2p-circuit)
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // Parse errors name the problem and the offending part, e.g.
  // "invalid multiaddr \"/ip4/1.2.3/tcp/1\": bad ip4 address \"1.2.3\"".
  // Trailing slashes are ignored; "" and "/" are refused as empty.
  static Result<Multiaddr> parse(std::string_view text);
  // Refuses empty input, unknown protocol codes, truncated values, invalid peer ids and
  // empty or slash-containing names (which have no text form).
  static Result<Multiaddr> from_bytes(BytesView binary);

  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const noexcept { return parts_; }
  bool empty() const noexcept { return parts_.empty(); }

  Multiaddr& push(Proto p, Bytes value = {});
  Multiaddr with_p2p(const PeerId& id) const;  // appends /p2p/<id>
  Multiaddr encapsulate(const Multiaddr& other) const;

  // The last /p2p/ component's peer id, if any.
  std::optional<PeerId> last_peer_id() const;
  // The address with trailing /p2p/ removed (only the final component).
  Multiaddr without_trailing_p2p() const;
  bool is_circuit() const noexcept;

  // Convenience for TCP addresses: /ip4/a.b.c.d/tcp/N or /ip6/.../tcp/N, nothing after.
  struct IpPort {
    std::string ip;  // dotted or colon form
    uint16_t port;
    bool v6;
  };
  std::optional<IpPort> tcp_endpoint() const;
  // An invalid ip gives an empty address.
  static Multiaddr from_tcp(std::string_view ip, uint16_t port);

  auto operator<=>(const Multiaddr& o) const { return to_bytes() <=> o.to_bytes(); }
  bool operator==(const Multiaddr& o) const { return parts_ == o.parts_; }

 private:
  std::vector<MultiaddrComponent> parts_;
};

}  // namespace libp2p
