/*
 * Fuzzes the message decoder and the opening of signed records with arbitrary bytes; input that
 * does not decode ends the run early.
 */
#include "libp2p/core/peer_record.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "libp2p/testing/fuzz_check.hpp"

// Decodes a message as the client would read it, opening every signed record it carries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  using namespace libp2p::rendezvous;
  auto m = decode_message(BytesView(data, size));
  if (!m) return 0;
  // Whatever decodes must also survive being encoded and decoded again, with its type unchanged.
  auto again = decode_message(encode_message(*m));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(message_type(*again) == message_type(*m));
  if (message_type(*m) == MessageType::DiscoverResponse)
    for (const auto& reg : m->discoverresponse().registrations()) (void)PeerRecord::open(as_bytes(reg.signedpeerrecord()));
  if (message_type(*m) == MessageType::Register) (void)PeerRecord::open(as_bytes(m->register_().signedpeerrecord()));
  return 0;
}
