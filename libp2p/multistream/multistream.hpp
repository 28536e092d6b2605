#pragma once
// multistream-select 1.0: every message is varint(len) || text || '\n'.

#include <span>
#include <string>
#include <string_view>

#include "libp2p/core/byte_stream.hpp"

namespace libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";

// Dialer side: sends the header together with the first proposal (as js-libp2p does),
// then tries `protocols` in order. Returns the accepted one; Errc::unsupported when the
// remote refused them all.
awaitable<Result<std::string>> select_outbound(ByteStream& s, std::span<const std::string> protocols);

// Listener side: answers the header and every proposal until one is in `supported`
// ("na" to the others; "ls" is answered with the list). Returns the chosen protocol.
awaitable<Result<std::string>> select_inbound(ByteStream& s, std::span<const std::string> supported);

}  // namespace libp2p::multistream
