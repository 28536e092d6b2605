/*
 * Converts between the identify protobuf and the program's own types. Decoding takes two steps:
 * decode_identify checks size and syntax and keeps absent fields absent, then the caller applies
 * the rule for its exchange, to_identify_info for an answer, which needs the key, or
 * check_identify_push for a push, which may lack it. Both compare a key that is present with the
 * peer id of the connection.
 */
#include "libp2p/protocols/identify/identify_codec.hpp"

#include "libp2p/protocols/identify/identify.pb.h"

namespace libp2p::identify {

namespace {

Result<void> check_key(const PublicKey& key, const PeerId& remote) {
  if (!remote.matches(key))
    return fail(Errc::peer_id_mismatch,
                "identify public key does not match peer id " + remote.to_string());
  return {};
}

}  // namespace

void IdentifyMessage::apply_to(IdentifyInfo& info) const {
  if (public_key) info.public_key = *public_key;
  if (protocol_version) info.protocol_version = *protocol_version;
  if (agent_version) info.agent_version = *agent_version;
  // An empty list leaves the old one standing, so a push cannot clear addresses or protocols: with
  // two addresses known, a push with none keeps both, and a push with one replaces both.
  if (!listen_addrs.empty()) info.listen_addrs = listen_addrs;
  if (!protocols.empty()) info.protocols = protocols;
  if (observed_addr) info.observed_addr = observed_addr;
  if (signed_peer_record) info.signed_peer_record = signed_peer_record;
}

Bytes encode_identify(const IdentifyInfo& info) {
  pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  auto key = info.public_key.encode();
  msg.set_publickey(key.data(), key.size());
  for (const auto& a : info.listen_addrs) {
    auto b = a.to_bytes();
    msg.add_listenaddrs(b.data(), b.size());
  }
  if (info.observed_addr) {
    auto b = info.observed_addr->to_bytes();
    msg.set_observedaddr(b.data(), b.size());
  }
  for (const auto& p : info.protocols) msg.add_protocols(p);
  if (info.signed_peer_record)
    msg.set_signedpeerrecord(info.signed_peer_record->data(), info.signed_peer_record->size());
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<IdentifyMessage> decode_identify(BytesView body, size_t max_size) {
  // Checked before parsing, which also keeps the cast to int in range for ordinary limits. A body
  // of exactly max_size passes: with a limit of 65536, 65537 bytes are refused.
  if (body.size() > max_size)
    return fail(Errc::frame_too_large, "identify message too large (" + std::to_string(body.size()) +
                                           " bytes, limit " + std::to_string(max_size) + ")");
  pb::Identify msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(Errc::protocol_violation, "invalid identify message");

  IdentifyMessage out;
  if (msg.has_publickey()) {
    auto key = PublicKey::decode(as_bytes(msg.publickey()));
    if (!key) return fail(std::move(key).error().context("invalid identify public key"));
    out.public_key = std::move(*key);
  }
  if (msg.has_protocolversion()) out.protocol_version = msg.protocolversion();
  if (msg.has_agentversion()) out.agent_version = msg.agentversion();
  out.listen_addrs.reserve(msg.listenaddrs_size());
  // One address that does not parse costs only itself and is counted, whereas a bad key above
  // fails the whole message.
  for (const auto& raw : msg.listenaddrs()) {
    auto a = Multiaddr::from_bytes(as_bytes(raw));
    if (a)
      out.listen_addrs.push_back(std::move(*a));
    else
      ++out.skipped_addrs;
  }
  out.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  if (msg.has_observedaddr()) {
    auto a = Multiaddr::from_bytes(as_bytes(msg.observedaddr()));
    if (a) out.observed_addr = std::move(*a);
  }
  if (msg.has_signedpeerrecord()) {
    const auto& r = msg.signedpeerrecord();
    out.signed_peer_record = Bytes(r.begin(), r.end());
  }
  return out;
}

Result<IdentifyInfo> to_identify_info(IdentifyMessage message, const PeerId& remote) {
  if (!message.public_key) return fail(Errc::protocol_violation, "identify message without public key");
  if (auto ok = check_key(*message.public_key, remote); !ok) return fail(std::move(ok).error());
  IdentifyInfo info{.public_key = std::move(*message.public_key)};
  // Absent and empty strings become the same here. The encoder then writes an empty field, which
  // decodes to the same value, so a round trip still compares equal.
  info.protocol_version = std::move(message.protocol_version).value_or("");
  info.agent_version = std::move(message.agent_version).value_or("");
  info.listen_addrs = std::move(message.listen_addrs);
  info.protocols = std::move(message.protocols);
  info.observed_addr = std::move(message.observed_addr);
  info.signed_peer_record = std::move(message.signed_peer_record);
  return info;
}

Result<void> check_identify_push(const IdentifyMessage& message, const PeerId& remote) {
  if (message.public_key) return check_key(*message.public_key, remote);
  return {};
}

}  // namespace libp2p::identify
