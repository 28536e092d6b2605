/*
 * Turns frames from a stream into checked protobuf messages and messages back into frames.
 * read_message takes one length-prefixed frame and hands it to decode_message, so its caller gets
 * only messages whose type, body, namespace and status have passed. write_message serializes and
 * frames what it is given without those checks, which leaves its caller to fill in a type and the
 * matching body.
 */
#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"

#include "libp2p/protocols/rendezvous/error_code.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_config.hpp"

namespace libp2p::rendezvous {

namespace {

auto violation(std::string what) { return fail(Errc::protocol_violation, "rendezvous: " + std::move(what)); }

bool namespace_ok(const std::string& ns) { return ns.size() <= kMaxNamespaceLength; }

// Zero passes on its own, so only the other values have to be known to error_code_from_wire.
bool status_ok(uint32_t status) { return status == 0 || error_code_from_wire(status).has_value(); }

}  // namespace

Result<pb::Message> decode_message(BytesView bytes) {
  pb::Message m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return violation("malformed message");
  // Switches on the raw wire number, so an undefined type ends in the default branch. An absent
  // type reads as 0, the value of Register; empty input therefore parses, then fails for want of a
  // register body.
  switch (m.type()) {
    case static_cast<uint32_t>(MessageType::Register):
      if (!m.has_register_()) return violation("REGISTER without body");
      if (!namespace_ok(m.register_().ns())) return violation("namespace too long");
      break;
    case static_cast<uint32_t>(MessageType::RegisterResponse):
      if (!m.has_registerresponse()) return violation("REGISTER_RESPONSE without body");
      if (!status_ok(m.registerresponse().status())) return violation("unknown status");
      break;
    case static_cast<uint32_t>(MessageType::Unregister):
      if (!m.has_unregister()) return violation("UNREGISTER without body");
      if (!namespace_ok(m.unregister().ns())) return violation("namespace too long");
      break;
    case static_cast<uint32_t>(MessageType::Discover):
      if (!m.has_discover()) return violation("DISCOVER without body");
      // An absent namespace reads as an empty string and passes.
      if (!namespace_ok(m.discover().ns())) return violation("namespace too long");
      break;
    case static_cast<uint32_t>(MessageType::DiscoverResponse):
      if (!m.has_discoverresponse()) return violation("DISCOVER_RESPONSE without body");
      if (!status_ok(m.discoverresponse().status())) return violation("unknown status");
      break;
    default:
      return violation("unknown message type " + std::to_string(m.type()));
  }
  return m;
}

Bytes encode_message(const pb::Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

awaitable<Result<pb::Message>> read_message(ByteStream& s, size_t max_size) {
  LIBP2P_CO_TRY(auto frame, co_await read_length_prefixed(s, max_size));
  co_return decode_message(frame);
}

awaitable<Result<void>> write_message(ByteStream& s, const pb::Message& m) {
  // Lives in the coroutine frame until the awaited write has ended.
  Bytes body = encode_message(m);
  co_return co_await write_length_prefixed(s, body);
}

}  // namespace libp2p::rendezvous
