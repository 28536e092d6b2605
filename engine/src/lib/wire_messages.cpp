/*
 * Writes gossip messages as JSON text and reads them back. The writers append fixed key text
 * themselves and leave string values to json::append_string, so the key order is the order of the
 * statements. The readers parse the whole text first, then pick known keys into slots, check the
 * required ones and convert each slot to its type. The first step that fails ends the read with
 * its error, so no half-filled message gets out. StatsReport is only written here.
 */
#include "engine/src/lib/wire_messages.hpp"

#include <array>

#include "engine/src/lib/json_text.hpp"

namespace vorsel {
namespace {

// Keeps the key in the message with null as its value, so a written response has the same keys
// whether or not it carries data or an error.
void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) json::append_string(out, *v);
  else out += "null";
}

// "data_b64" and "err": absent and null both mean none.
Result<std::optional<std::string>> optional_string(const json::Value* v) {
  if (!v || v->kind == json::Value::Kind::null) return std::optional<std::string>();
  LIBP2P_TRY(auto s, json::get_string(*v));
  return std::optional<std::string>(std::move(s));
}

constexpr std::array<std::string_view, 1> kTagKey = {"t"};
constexpr std::array<std::string_view, 2> kReqKeys = {"from", "chunk"};
// The order matters: slot k of the picked fields belongs to key k, and wire_msg_from_json uses the
// slots by number. The required keys come first, and the loop there stops after three of them.
constexpr std::array<std::string_view, 5> kRespKeys = {"to", "chunk", "ok", "data_b64", "err"};
constexpr std::array<std::string_view, 1> kPeerKeys = {"peer_id"};
constexpr std::array<std::string_view, 1> kSharedKeys = {"entry"};

// Reads the body shared by PeerJoined and PeerLeft. The variant name only goes into the
// description passed to pick_fields.
Result<std::string> peer_id_of(const json::Value& v, std::string_view variant) {
  LIBP2P_TRY(auto f, json::pick_fields(v, kPeerKeys, "struct variant " + std::string(variant)));
  // Has to come before f[0] is dereferenced, since the slot is empty when the key is absent.
  LIBP2P_CHECK(json::require(v, kPeerKeys, f, 0));
  return json::get_string(*f[0]);
}

}  // namespace

std::string wire_msg_to_json(const WireMsg& msg) {
  std::string out;
  if (const auto* req = std::get_if<ChunkReq>(&msg)) {
    out += R"({"t":"req","from":)";
    json::append_string(out, req->from);
    out += R"(,"chunk":)";
    json::append_string(out, req->chunk);
    out += "}";
    return out;
  }
  // ChunkReq has already returned above, so ChunkResp is the alternative left.
  const auto& resp = std::get<ChunkResp>(msg);
  out += R"({"t":"resp","to":)";
  json::append_string(out, resp.to);
  out += R"(,"chunk":)";
  json::append_string(out, resp.chunk);
  out += resp.ok ? R"(,"ok":true)" : R"(,"ok":false)";
  out += R"(,"data_b64":)";
  append_optional(out, resp.data_b64);
  out += R"(,"err":)";
  append_optional(out, resp.err);
  out += "}";
  return out;
}

Result<WireMsg> wire_msg_from_json(std::string_view text) {
  LIBP2P_TRY(auto v, json::parse(text));
  // The tag is picked on its own first, because the set of known keys depends on it. In the second
  // pick below, "t" is just another unknown key and is passed over.
  LIBP2P_TRY(auto tag, json::pick_fields(v, kTagKey, "internally tagged enum WireMsg"));
  if (!tag[0]) return fail(json::at("missing field `t`", v.end_pos));
  LIBP2P_TRY(auto t, json::get_string(*tag[0]));
  if (t == "req") {
    LIBP2P_TRY(auto f, json::pick_fields(v, kReqKeys, "struct ChunkReq"));
    // Both keys are required, so the dereferences below have a value behind them.
    for (std::size_t k = 0; k < kReqKeys.size(); ++k) LIBP2P_CHECK(json::require(v, kReqKeys, f, k));
    ChunkReq req;
    LIBP2P_TRY(req.from, json::get_string(*f[0]));
    LIBP2P_TRY(req.chunk, json::get_string(*f[1]));
    return WireMsg(std::move(req));
  }
  if (t == "resp") {
    LIBP2P_TRY(auto f, json::pick_fields(v, kRespKeys, "struct ChunkResp"));
    // Covers "to", "chunk" and "ok" only. The slots for "data_b64" and "err" may stay empty, which
    // optional_string turns into nullopt.
    for (std::size_t k = 0; k < 3; ++k) LIBP2P_CHECK(json::require(v, kRespKeys, f, k));
    ChunkResp resp;
    LIBP2P_TRY(resp.to, json::get_string(*f[0]));
    LIBP2P_TRY(resp.chunk, json::get_string(*f[1]));
    LIBP2P_TRY(resp.ok, json::get_bool(*f[2]));
    // The text is kept as it came. It is not decoded here, nor is it compared with "ok": a
    // response with ok true and no data reads without an error.
    LIBP2P_TRY(resp.data_b64, optional_string(f[3]));
    LIBP2P_TRY(resp.err, optional_string(f[4]));
    return WireMsg(std::move(resp));
  }
  // Points at the tag's value rather than at the start of the object.
  return fail(json::at("unknown variant `" + t + "`, expected `req` or `resp`", tag[0]->pos));
}

std::string network_event_to_json(const NetworkEvent& ev) {
  std::string out;
  if (const auto* j = std::get_if<PeerJoined>(&ev)) {
    out += R"({"PeerJoined":{"peer_id":)";
    json::append_string(out, j->peer_id);
    out += "}}";
  } else if (const auto* l = std::get_if<PeerLeft>(&ev)) {
    out += R"({"PeerLeft":{"peer_id":)";
    json::append_string(out, l->peer_id);
    out += "}}";
  } else {
    out += R"({"FileShared":{"entry":)";
    out += search_entry_to_json_compact(std::get<FileShared>(ev).entry);
    out += "}}";
  }
  return out;
}

Result<NetworkEvent> network_event_from_json(std::string_view text) {
  LIBP2P_TRY(auto v, json::parse(text));
  // The kind is checked before the members are counted, so an array or a bare string gets its own
  // message.
  if (v.kind != json::Value::Kind::object)
    return fail(json::at("invalid type: " + json::describe(v) + ", expected enum NetworkEvent", v.pos));
  // The single key names the variant. With two keys, such as PeerJoined beside PeerLeft, the
  // choice would be ambiguous, so unknown extra keys are refused at this level too, unlike inside
  // the body.
  if (v.members.size() != 1) return fail(json::at("expected an object with exactly one variant key", v.pos));
  const json::Member& m = v.members.front();
  if (m.key == "PeerJoined") {
    LIBP2P_TRY(auto id, peer_id_of(m.value, m.key));
    return NetworkEvent(PeerJoined{std::move(id)});
  }
  if (m.key == "PeerLeft") {
    LIBP2P_TRY(auto id, peer_id_of(m.value, m.key));
    return NetworkEvent(PeerLeft{std::move(id)});
  }
  if (m.key == "FileShared") {
    LIBP2P_TRY(auto f, json::pick_fields(m.value, kSharedKeys, "struct variant FileShared"));
    LIBP2P_CHECK(json::require(m.value, kSharedKeys, f, 0));
    // The entry has its own reader, whose error ends this read as well.
    LIBP2P_TRY(auto entry, search_entry_from_value(*f[0]));
    return NetworkEvent(FileShared{std::move(entry)});
  }
  return fail(json::at("unknown variant `" + m.key + "`, expected one of `PeerJoined`, `PeerLeft`, `FileShared`",
                       m.key_pos));
}

std::string stats_report_to_json(const StatsReport& r) {
  std::string out = R"({"peer_id":)";
  json::append_string(out, r.peer_id);
  // The numbers are written as plain decimal integers, without quotes.
  out += R"(,"storage_quota_bytes":)" + std::to_string(r.storage_quota_bytes);
  out += R"(,"storage_used_bytes":)" + std::to_string(r.storage_used_bytes);
  out += R"(,"files_shared":)" + std::to_string(r.files_shared) + "}";
  return out;
}

}  // namespace vorsel
