/*
 * Converts network addresses between slash-separated text and packed binary, with an ordered list
 * of protocol and binary value pairs in between. One protocol table drives both directions: it
 * tells the parsers whether a value follows a protocol and how its length is known, and tells the
 * writers whether to print a value or prefix a length. Both parsers validate a component before
 * pushing it and return an error at the first bad one, so no partial address escapes. push itself
 * checks nothing, which is why the printing and endpoint code tests value sizes again.
 */
#include "libp2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "libp2p/core/varint.hpp"

namespace libp2p {
namespace {

// Size of a protocol's binary value: fixed, none, or varint length-prefixed.
constexpr int kNoValue = 0;
// Negative so that it cannot equal a real byte count.
constexpr int kVarSize = -1;

struct ProtoInfo {
  Proto code;
  std::string_view name;
  int size;
};

// The circuit row must stay last, because info() falls back to the last entry. The array size must
// match the rows: a spare entry would be zero-filled, and its empty name would match an empty part
// of the text form.
constexpr std::array<ProtoInfo, 10> kProtocols{{
    {Proto::ip4, "ip4", 4},
    {Proto::tcp, "tcp", 2},
    {Proto::udp, "udp", 2},
    {Proto::dns, "dns", kVarSize},
    {Proto::dns4, "dns4", kVarSize},
    {Proto::dns6, "dns6", kVarSize},
    {Proto::dnsaddr, "dnsaddr", kVarSize},
    {Proto::ip6, "ip6", 16},
    {Proto::p2p, "p2p", kVarSize},
    {Proto::p2p_circuit, "p2p-circuit", kNoValue},
}};

const ProtoInfo* find_by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the protocol's former name, still seen in configs
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Takes the full 64-bit wire value and widens the enum instead of narrowing the code, so 2^32 + 4
// stays unknown rather than turning into ip4.
const ProtoInfo* find_by_code(uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<uint64_t>(p.code) == code) return &p;
  return nullptr;
}

const ProtoInfo& info(Proto code) {
  // Proto only has the listed values unless someone casts; fall back to the circuit row.
  const ProtoInfo* p = find_by_code(static_cast<uint64_t>(code));
  return p ? *p : kProtocols.back();
}

bool is_dns(Proto p) { return p == Proto::dns || p == Proto::dns4 || p == Proto::dns6 || p == Proto::dnsaddr; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

std::string ip4_to_string(BytesView b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// RFC 5952 form, as other libp2p implementations print it: lower-case hex, the longest run
// of two or more zero groups (the first on a tie) as "::", IPv4-mapped addresses dotted.
std::string ip6_to_string(BytesView b) {
  // A component pushed by hand can have another length; hex shows it, and the code below may then
  // read 16 bytes.
  if (b.size() != 16) return to_hex(b);
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, std::begin(kMappedPrefix))) return "::ffff:" + ip4_to_string(b.subspan(12));

  uint16_t w[8];
  // Groups are in network byte order, so the bytes 20 01 become 0x2001.
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // For 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2; the strict
    // comparison keeps the first, giving 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  char buf[8];
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon; without the
    // second test ::1 would print as ":::1".
    if (!out.empty() && out.back() != ':') out += ':';
    // A 16-bit group needs at most four hex digits, so the buffer cannot run out and ec needs no
    // check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, w[i], 16);
    out.append(buf, end);
    ++i;
  }
  return out;
}

// Returns the address in network byte order, 4 bytes for AF_INET and 16 otherwise, or nothing when
// inet_pton rejects the text.
std::optional<Bytes> parse_ip(std::string_view text, int family) {
  if (text.size() > 64) return std::nullopt;  // longer than any address form
  // inet_pton needs a terminated string, which a string_view cut from a longer address is not.
  std::string z(text);
  Bytes out(family == AF_INET ? 4 : 16);
  if (inet_pton(family, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Bytes> parse_port(std::string_view text) {
  // Decimal digits only (leading zeros allowed, signs not), 0 to 65535.
  if (text.empty() || text.size() > 5) return std::nullopt;
  // At most five digits get here, so v peaks at 99999 and cannot overflow before the range check.
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xffff) return std::nullopt;
  // Big-endian, as in the binary form: 4001 is 0x0fa1 and gives 0f a1.
  return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// What makes a name unusable in either form: empty, or a '/' that the text form would split.
std::optional<std::string> dns_name_problem(std::string_view name, std::string_view proto) {
  if (name.empty()) return "empty " + std::string(proto) + " name";
  if (name.find('/') != std::string_view::npos) return std::string(proto) + " name contains a slash";
  return std::nullopt;
}

// Text of one component's value. Values that do not fit their protocol come out as hex instead of
// failing, since to_string() has no way to report an error.
std::string value_to_string(const MultiaddrComponent& c) {
  switch (c.proto) {
    case Proto::ip4: return ip4_to_string(c.value);
    case Proto::ip6: return ip6_to_string(c.value);
    case Proto::tcp:
    case Proto::udp:
      if (c.value.size() != 2) return to_hex(c.value);
      return std::to_string(c.value[0] << 8 | c.value[1]);
    case Proto::p2p: {
      auto id = PeerId::from_bytes(c.value);
      return id ? id->to_string() : to_hex(c.value);
    }
    case Proto::p2p_circuit: return {};
    default: return std::string(as_string(c.value));  // dns names
  }
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  // Quotes the whole input, trailing slashes included, because the trimming below works on a
  // separate view.
  auto bad = [&](std::string why) {
    return fail(Errc::invalid_input, "invalid multiaddr " + quoted(text) + ": " + why);
  };
  if (text.empty()) return bad("empty multiaddr");
  if (text.front() != '/') return bad("must begin with /");

  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // trailing slashes are ignored
  if (rest.empty()) return bad("empty multiaddr");
  rest.remove_prefix(1);

  // Hands out the text between slashes, one part per call. A null data pointer marks the end,
  // which keeps "no more parts" apart from an empty part: /ip4//tcp/1 yields an empty value and
  // fails as a bad address, while /ip4 fails as a missing value.
  auto next_part = [&rest]() -> std::optional<std::string_view> {
    if (rest.data() == nullptr) return std::nullopt;
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    return part;
  };

  Multiaddr out;
  while (auto name = next_part()) {
    const ProtoInfo* p = find_by_name(*name);
    if (!p) return bad("unknown protocol " + quoted(*name));
    // A protocol without a value takes one part, so the next part is read as a protocol name
    // again, as in /p2p-circuit/p2p/<id>.
    if (p->size == kNoValue) {
      out.push(p->code);
      continue;
    }
    auto value = next_part();
    if (!value) return bad("missing value for " + std::string(p->name));
    std::optional<Bytes> bytes;
    switch (p->code) {
      case Proto::ip4:
        bytes = parse_ip(*value, AF_INET);
        if (!bytes) return bad("bad ip4 address " + quoted(*value));
        break;
      case Proto::ip6:
        bytes = parse_ip(*value, AF_INET6);
        if (!bytes) return bad("bad ip6 address " + quoted(*value));
        break;
      case Proto::tcp:
      case Proto::udp:
        bytes = parse_port(*value);
        if (!bytes) return bad("bad " + std::string(p->name) + " port " + quoted(*value));
        break;
      case Proto::p2p: {
        auto id = PeerId::from_string(*value);
        if (!id) return bad("bad p2p peer id " + quoted(*value));
        // Stores the multihash rather than the text, so the base58 and CID spellings of one peer
        // id give equal components.
        bytes = id->bytes();
        break;
      }
      default:
        if (auto problem = dns_name_problem(*value, p->name)) return bad(*problem);
        bytes = libp2p::to_bytes(*value);
    }
    out.push(p->code, std::move(*bytes));
  }
  return out;
}

Result<Multiaddr> Multiaddr::from_bytes(BytesView in) {
  auto bad = [](std::string why) { return fail(Errc::invalid_input, "invalid multiaddr bytes: " + why); };
  if (in.empty()) return bad("empty multiaddr");
  Multiaddr out;
  while (!in.empty()) {
    auto code = varint::decode(in);
    if (!code) return bad("bad protocol code");
    in = in.subspan(code->size);
    const ProtoInfo* p = find_by_code(code->value);
    if (!p) return bad("unknown protocol code " + std::to_string(code->value));

    // For kVarSize this cast gives a huge number, which the branch below replaces with the decoded
    // length before it is used.
    size_t len = static_cast<size_t>(p->size);
    if (p->size == kVarSize) {
      auto n = varint::decode(in);
      if (!n) return bad("bad length of " + std::string(p->name) + " value");
      in = in.subspan(n->size);
      // Compared as 64-bit before narrowing to size_t, so an oversized length is refused rather
      // than cut down to one that fits.
      if (n->value > in.size()) return bad("truncated " + std::string(p->name) + " value");
      len = static_cast<size_t>(n->value);
    } else if (len > in.size()) {
      return bad("truncated " + std::string(p->name) + " value");
    }
    BytesView value = in.first(len);
    in = in.subspan(len);

    if (p->code == Proto::p2p) {
      if (!PeerId::from_bytes(value)) return bad("bad p2p peer id");
    } else if (is_dns(p->code)) {
      if (auto problem = dns_name_problem(as_string(value), p->name)) return bad(*problem);
    }
    out.push(p->code, Bytes(value.begin(), value.end()));
  }
  return out;
}

// Gives text that parse() accepts for addresses the parsers built, with ipfs written as p2p. An
// address with no components gives "", which parse() refuses.
std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : parts_) {
    const ProtoInfo& p = info(c.proto);
    out += '/';
    out += p.name;
    if (p.size != kNoValue) {
      out += '/';
      out += value_to_string(c);
    }
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : parts_) {
    varint::append(out, static_cast<uint64_t>(c.proto));
    // Fixed-size values are written bare, since a reader takes their length from the table;
    // variable ones need the prefix to show where the next component starts.
    if (info(c.proto).size == kVarSize) varint::append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Appends without checking the value against the protocol. Callers must pass the exact binary
// form, for example two big-endian bytes for tcp, because a wrong length would shift how
// from_bytes() reads what follows.
Multiaddr& Multiaddr::push(Proto p, Bytes value) {
  parts_.push_back(MultiaddrComponent{p, std::move(value)});
  return *this;
}

// Works on a copy and appends even if the address already ends in a peer id.
Multiaddr Multiaddr::with_p2p(const PeerId& id) const {
  Multiaddr out = *this;
  out.push(Proto::p2p, id.bytes());
  return out;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  Multiaddr out = *this;
  out.parts_.insert(out.parts_.end(), other.parts_.begin(), other.parts_.end());
  return out;
}

// Searches from the end, so /p2p/R/p2p-circuit/p2p/T gives T, while /p2p/R/p2p-circuit gives R,
// the peer before the circuit.
std::optional<PeerId> Multiaddr::last_peer_id() const {
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    if (it->proto != Proto::p2p) continue;
    auto id = PeerId::from_bytes(it->value);
    // An invalid last id ends the search; falling back to an earlier component would name a
    // different peer.
    if (!id) return std::nullopt;
    return std::move(*id);
  }
  return std::nullopt;
}

// An id further inside stays: /p2p/R/p2p-circuit is returned unchanged because its final component
// is the circuit.
Multiaddr Multiaddr::without_trailing_p2p() const {
  Multiaddr out = *this;
  if (!out.parts_.empty() && out.parts_.back().proto == Proto::p2p) out.parts_.pop_back();
  return out;
}

bool Multiaddr::is_circuit() const noexcept {
  for (const auto& c : parts_)
    if (c.proto == Proto::p2p_circuit) return true;
  return false;
}

std::optional<Multiaddr::IpPort> Multiaddr::tcp_endpoint() const {
  // Exactly two components, so an address that goes on with /p2p/ or a circuit is not an endpoint
  // here. Sizes are checked because push() accepts values of other lengths.
  if (parts_.size() != 2 || parts_[1].proto != Proto::tcp || parts_[1].value.size() != 2) return std::nullopt;
  const auto& ip = parts_[0];
  const bool v6 = ip.proto == Proto::ip6;
  if (!(ip.proto == Proto::ip4 && ip.value.size() == 4) && !(v6 && ip.value.size() == 16)) return std::nullopt;
  const uint16_t port = static_cast<uint16_t>(parts_[1].value[0] << 8 | parts_[1].value[1]);
  return IpPort{value_to_string(ip), port, v6};
}

Multiaddr Multiaddr::from_tcp(std::string_view ip, uint16_t port) {
  // A colon occurs in every IPv6 text form and in no dotted IPv4 one, so it picks the family.
  const bool v6 = ip.find(':') != std::string_view::npos;
  auto bytes = parse_ip(ip, v6 ? AF_INET6 : AF_INET);
  if (!bytes) return {};
  Multiaddr out;
  out.push(v6 ? Proto::ip6 : Proto::ip4, std::move(*bytes));
  out.push(Proto::tcp, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return out;
}

}  // namespace libp2p
