/*
 * Checks multiaddrs in their text and binary forms and the helpers that read peers, circuits and
 * TCP endpoints out of them. Valid texts are parsed, printed in canonical form, turned into bytes
 * and read back, which must give an equal address. Invalid texts are checked down to the exact
 * error message, invalid bytes by error code. The remaining tests build addresses piece by piece
 * and compare them.
 */
#include "libp2p/core/multiaddr.hpp"

#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "test_util.hpp"

namespace libp2p {
namespace {
using test::from_hex;

constexpr const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
// The same peer id as kPeer, as the multihash bytes that appear in the binary form.
constexpr const char* kPeerMh = "1220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b";

// A binary address is a row of varint protocol codes, each followed by its value. In the first row
// 04 is ip4 with four address bytes, 91 02 is 0x11 + 2 * 128 = 273 for udp, and 04d2 is port 1234
// with the high byte first. Values of varying size, such as names and peer ids, have a length in
// front: 0x22, or 34 bytes, for the multihash above.
TEST(Multiaddr, TextBinaryTextTable) {
  struct Case {
    std::string in;
    std::string canonical;  // empty: same as `in`
    std::string hex;        // empty: not checked
  } cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "", "047f0000010610e1"},
      {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "", "047f000001910204d2047f0000010610e1"},
      {"/ip4/0.0.0.0/tcp/0", "", "0400000000060000"},
      {"/ip4/255.255.255.255/tcp/65535", "", "04ffffffff06ffff"},
      {"/ip6/::1/tcp/443", "", "2900000000000000000000000000000001" "0601bb"},
      {"/ip6/::", "", "2900000000000000000000000000000000"},
      {"/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095", "", "29200108a07ac542013ac986fffe317095"},
      {"/ip6/2001:0db8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1", ""},
      {"/ip6/2001:DB8::1:0:0:1", "/ip6/2001:db8::1:0:0:1", ""},   // first of two equal runs
      {"/ip6/2001:db8:0:0:1:0:0:0", "/ip6/2001:db8:0:0:1::", ""}, // longest run wins
      {"/ip6/2001:db8:0:1:1:1:1:1", "", ""},                     // a single zero group stays
      {"/ip6/1::", "", ""},
      {"/ip6/::ffff:1.2.3.4", "", "2900000000000000000000ffff01020304"},
      {"/ip6/::1.2.3.4", "/ip6/::102:304", ""},
      {"/ip6/fe80::1/udp/53", "", ""},
      {"/dns/example.com", "", "350b6578616d706c652e636f6d"},
      {"/dns4/example.com/tcp/443", "", "360b6578616d706c652e636f6d0601bb"},
      {"/dns6/localhost/udp/53", "", ""},
      {"/dnsaddr/bootstrap.libp2p.io", "", "3813626f6f7473747261702e6c69627032702e696f"},
      {std::string("/p2p/") + kPeer, "", std::string("a50322") + kPeerMh},
      {std::string("/ipfs/") + kPeer, std::string("/p2p/") + kPeer, std::string("a50322") + kPeerMh},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", ""},
      {"/p2p-circuit", "", "a202"},
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer + "/p2p-circuit/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "", ""},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80", ""},  // trailing slash
      {"/p2p-circuit//", "/p2p-circuit", ""},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ma = Multiaddr::parse(c.in);
    ASSERT_TRUE(ma) << ma.error().full();
    // An empty canonical field means that the input is already in canonical form and must print
    // unchanged.
    const std::string canonical = c.canonical.empty() ? c.in : c.canonical;
    EXPECT_EQ(ma->to_string(), canonical);
    if (!c.hex.empty()) {
      EXPECT_EQ(to_hex(ma->to_bytes()), c.hex);
    }
    // Reading the bytes back must give the same address and the same text, so nothing of a
    // non-canonical spelling, such as /ipfs/, port 0080 or a trailing slash, may survive parsing.
    auto back = Multiaddr::from_bytes(ma->to_bytes());
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, *ma);
    EXPECT_EQ(back->to_string(), canonical);
  }
}

// The message quotes the whole input and then the part at fault. Slashes at the end are dropped,
// so "/tcp/" lacks a value, while an empty part in the middle is read as a protocol named "".
// After dns4 an empty part stands in the value's place and is reported as an empty name.
TEST(Multiaddr, InvalidTextsNameTheProblem) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "invalid multiaddr \"\": empty multiaddr"},
      {"/", "invalid multiaddr \"/\": empty multiaddr"},
      {"ip4/1.2.3.4", "invalid multiaddr \"ip4/1.2.3.4\": must begin with /"},
      {" /ip4/1.2.3.4", "invalid multiaddr \" /ip4/1.2.3.4\": must begin with /"},
      {"/ip4/1.2.3/tcp/1", "invalid multiaddr \"/ip4/1.2.3/tcp/1\": bad ip4 address \"1.2.3\""},
      {"/ip4/1.2.3.256", "invalid multiaddr \"/ip4/1.2.3.256\": bad ip4 address \"1.2.3.256\""},
      {"/ip4/01.2.3.4", "invalid multiaddr \"/ip4/01.2.3.4\": bad ip4 address \"01.2.3.4\""},
      {"/ip4/::1", "invalid multiaddr \"/ip4/::1\": bad ip4 address \"::1\""},
      {"/ip6/1.2.3.4", "invalid multiaddr \"/ip6/1.2.3.4\": bad ip6 address \"1.2.3.4\""},
      {"/ip6/fe80::1%eth0", "invalid multiaddr \"/ip6/fe80::1%eth0\": bad ip6 address \"fe80::1%eth0\""},
      {"/ip6/1:2:3:4:5:6:7:8:9", "invalid multiaddr \"/ip6/1:2:3:4:5:6:7:8:9\": bad ip6 address \"1:2:3:4:5:6:7:8:9\""},
      {"/ip4/1.2.3.4/tcp/65536", "invalid multiaddr \"/ip4/1.2.3.4/tcp/65536\": bad tcp port \"65536\""},
      {"/ip4/1.2.3.4/tcp/-1", "invalid multiaddr \"/ip4/1.2.3.4/tcp/-1\": bad tcp port \"-1\""},
      {"/ip4/1.2.3.4/udp/+53", "invalid multiaddr \"/ip4/1.2.3.4/udp/+53\": bad udp port \"+53\""},
      {"/ip4/1.2.3.4/tcp/http", "invalid multiaddr \"/ip4/1.2.3.4/tcp/http\": bad tcp port \"http\""},
      {"/ip4/1.2.3.4/tcp/", "invalid multiaddr \"/ip4/1.2.3.4/tcp/\": missing value for tcp"},
      {"/ip4", "invalid multiaddr \"/ip4\": missing value for ip4"},
      {"/ip4/1.2.3.4//tcp/1", "invalid multiaddr \"/ip4/1.2.3.4//tcp/1\": unknown protocol \"\""},
      {"/ip4/1.2.3.4/quic", "invalid multiaddr \"/ip4/1.2.3.4/quic\": unknown protocol \"quic\""},
      {"/IP4/1.2.3.4", "invalid multiaddr \"/IP4/1.2.3.4\": unknown protocol \"IP4\""},
      {"/dns4//tcp/1", "invalid multiaddr \"/dns4//tcp/1\": empty dns4 name"},
      {"/p2p/QmNotAPeer", "invalid multiaddr \"/p2p/QmNotAPeer\": bad p2p peer id \"QmNotAPeer\""},
      {"/p2p-circuit/extra", "invalid multiaddr \"/p2p-circuit/extra\": unknown protocol \"extra\""},
  };
  for (const auto& c : cases) {
    auto ma = Multiaddr::parse(c.in);
    ASSERT_FALSE(ma) << c.in;
    EXPECT_EQ(ma.error().code(), Errc::invalid_input);
    // The full text is compared, so a change in wording has to be made in this table too.
    EXPECT_EQ(ma.error().message(), c.message);
  }
}

// Covers values cut short at different points, codes that are not known, and lengths or varints
// out of range. The "a/b" name is refused because its slash would split it into two parts in the
// text form, which could then not be parsed back.
TEST(Multiaddr, InvalidBinaryIsRefused) {
  const char* cases[] = {
      "",                        // empty
      "04",                      // ip4 without its value
      "047f0000",                // ip4 truncated
      "047f00000106",            // tcp without its value
      "047f0000010610",          // tcp truncated
      "91",                      // truncated protocol code
      "0501",                    // unknown protocol 5
      "cc03",                    // unknown protocol 460 (quic)
      "360b6578616d706c65",      // dns4 name shorter than its length
      "3600",                    // empty dns4 name
      "3603612f62",              // "a/b" has no text form
      "a503021220",              // p2p value that is not a valid multihash
      "a503",                    // p2p without length
      "36ffffffffffffffff7f",    // absurd length
      "8080808080808080808001",  // over-long varint code
  };
  for (const char* h : cases) {
    auto ma = Multiaddr::from_bytes(from_hex(h));
    ASSERT_FALSE(ma) << h;
    // Here an unknown protocol also counts as invalid input; there is no separate unsupported code
    // as there is for key types.
    EXPECT_EQ(ma.error().code(), Errc::invalid_input) << h;
  }
}

TEST(Multiaddr, PeerIdsCircuitsAndTcpEndpoints) {
  const PeerId relay = PeerId::from_string(kPeer).value();
  // The relay's id comes from a fixed string and the target's from a fixed seed, so the expected
  // texts are the same on each run.
  const PeerId target = PeerId::from_public_key(crypto::Ed25519Keypair::from_seed(Bytes(32, 0x11)).public_key());
  const Multiaddr base = Multiaddr::from_tcp("1.2.3.4", 4001);
  EXPECT_EQ(base.to_string(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_FALSE(base.last_peer_id());
  EXPECT_FALSE(base.is_circuit());

  // Builds the address of a target reached through a relay: relay address, relay id, circuit
  // marker, target id. The calls return new addresses, and base is used unchanged further down.
  const Multiaddr circuit =
      base.with_p2p(relay).encapsulate(Multiaddr::parse("/p2p-circuit").value()).with_p2p(target);
  EXPECT_EQ(circuit.to_string(), "/ip4/1.2.3.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" +
                                     target.to_string());
  EXPECT_TRUE(circuit.is_circuit());
  EXPECT_EQ(circuit.last_peer_id(), target);  // the last one counts
  // Just the final peer id is removed, so the search for the last one now goes back past the
  // circuit marker to the relay.
  EXPECT_EQ(circuit.without_trailing_p2p().last_peer_id(), relay);
  // The address starts with an IP and a TCP port, but these belong to the relay, so they are not
  // given out as the target's endpoint.
  EXPECT_FALSE(circuit.tcp_endpoint());
  EXPECT_EQ(base.with_p2p(relay).without_trailing_p2p(), base);
  // Without a peer id at the end the address comes back as it was.
  EXPECT_EQ(base.without_trailing_p2p(), base);

  auto ep = base.tcp_endpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ip, "1.2.3.4");
  EXPECT_EQ(ep->port, 4001);
  EXPECT_FALSE(ep->v6);
  auto ep6 = Multiaddr::parse("/ip6/::1/tcp/80").value().tcp_endpoint();
  ASSERT_TRUE(ep6);
  EXPECT_EQ(ep6->ip, "::1");
  EXPECT_TRUE(ep6->v6);
  // The IP text decides between ip4 and ip6; the caller does not name the family.
  EXPECT_EQ(Multiaddr::from_tcp("::1", 80).to_string(), "/ip6/::1/tcp/80");
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/udp/80").value().tcp_endpoint());
  // A DNS name has to be resolved before it gives an IP, so it yields no endpoint.
  EXPECT_FALSE(Multiaddr::parse("/dns4/a/tcp/80").value().tcp_endpoint());
  // Text that is no IP gives an empty address instead of an error, so callers need to test
  // empty().
  EXPECT_TRUE(Multiaddr::from_tcp("not an ip", 1).empty());
}

TEST(Multiaddr, OrderingFollowsBinaryForm) {
  auto a = Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value();
  auto b = Multiaddr::parse("/ip4/1.2.3.4/tcp/2").value();
  // The two differ in the port bytes alone, 00 01 against 00 02. With the high byte first, ports
  // of otherwise equal addresses sort by number.
  EXPECT_LT(a, b);
  // Equality also works on the parsed form, so the trailing slash makes no difference.
  EXPECT_EQ(a, Multiaddr::parse("/ip4/1.2.3.4/tcp/1/").value());
}

}  // namespace
}  // namespace libp2p
