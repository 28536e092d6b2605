/*
 * Checks the decoder on raw bytes and on messages built with encode_message, which serializes
 * invalid messages too and so can produce the bad input. The namespace limit is tested on both
 * sides, in decode_message and in Namespace::make.
 */
#include <gtest/gtest.h>

#include "libp2p/protocols/rendezvous/namespace.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"

namespace libp2p::rendezvous {
namespace {

// The register body is 8 bytes long: a tag, a length and the six letters of the namespace.
TEST(RendezvousCodec, RegisterWithoutTypeFieldIsRegister) {
  // Field 2 (register) { ns: "vorsel" } and no field 1: writers that omit zero values send this.
  Bytes wire{0x12, 0x08, 0x0a, 0x06, 'v', 'o', 'r', 's', 'e', 'l'};
  auto m = decode_message(wire);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(message_type(*m), MessageType::Register);
  EXPECT_EQ(m->register_().ns(), "vorsel");
}

TEST(RendezvousCodec, RefusesMalformedMessages) {
  // `fill` starts from an empty message, whose type reads as Register; a case for another type has
  // to set it.
  auto with = [](auto fill) {
    pb::Message m;
    fill(m);
    return encode_message(m);
  };
  // 256 characters, one more than allowed.
  const std::string long_ns(kMaxNamespaceLength + 1, 'n');
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Empty input is valid protobuf, so that case is refused for the missing body and not by the
  // parser.
  const Case cases[] = {
      {"not protobuf", Bytes{0xff, 0xff}},
      {"unknown type", with([](pb::Message& m) { m.set_type(9); })},
      {"type without its body", with([](pb::Message& m) { m.set_type(3); })},
      {"register without body", Bytes{}},
      {"namespace too long in register", with([&](pb::Message& m) { m.mutable_register_()->set_ns(long_ns); })},
      {"namespace too long in discover",
       with([&](pb::Message& m) {
         m.set_type(3);
         m.mutable_discover()->set_ns(long_ns);
       })},
      {"unknown status",
       with([](pb::Message& m) {
         m.set_type(1);
         m.mutable_registerresponse()->set_status(7);
       })},
  };
  for (const auto& c : cases) {
    auto r = decode_message(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), Errc::protocol_violation) << c.name;
  }
  // Exactly 255 characters still pass, so the limit is inclusive.
  pb::Message ok;
  ok.mutable_register_()->set_ns(std::string(kMaxNamespaceLength, 'n'));
  EXPECT_TRUE(decode_message(encode_message(ok)));
}

TEST(RendezvousNamespace, LengthLimit) {
  EXPECT_TRUE(Namespace::make(std::string(kMaxNamespaceLength, 'a')));
  auto r = Namespace::make(std::string(kMaxNamespaceLength + 1, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NamespaceTooLong");
}

}  // namespace
}  // namespace libp2p::rendezvous
