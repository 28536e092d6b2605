/*
 * Defines the messages that peers exchange, the topic names they travel under, and the functions
 * between these types and JSON text. Each family is a variant, so one reader can return whichever
 * message the text held. Readers return a Result because the text may be malformed, while writers
 * return the string directly.
 */
#pragma once
// Gossip payloads: WireMsg on the two chunk topics, NetworkEvent on the file topic,
// StatsReport on the stats topic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

// Gossip reaches peers subscribed to the same topic string, so changing one of these names cuts an
// engine off from peers that use the old one.
inline constexpr std::string_view kTopicFiles = "vorsel-files";
inline constexpr std::string_view kTopicChunkReq = "vorsel-chunk-req";
inline constexpr std::string_view kTopicChunkResp = "vorsel-chunk-resp";
inline constexpr std::string_view kTopicStats = "vorsel-stats";

struct ChunkReq {
  std::string from;
  std::string chunk;
  bool operator==(const ChunkReq&) const = default;
};

struct ChunkResp {
  std::string to;
  std::string chunk;
  bool ok = false;
  // Base64 text, independent of ok and err: neither the type nor the reader ties the three
  // together, so check that it is present before using it.
  std::optional<std::string> data_b64;
  std::optional<std::string> err;
  bool operator==(const ChunkResp&) const = default;
};

using WireMsg = std::variant<ChunkReq, ChunkResp>;

std::string wire_msg_to_json(const WireMsg& msg);
Result<WireMsg> wire_msg_from_json(std::string_view text);

struct PeerJoined { std::string peer_id; bool operator==(const PeerJoined&) const = default; };
struct PeerLeft { std::string peer_id; bool operator==(const PeerLeft&) const = default; };
struct FileShared { SearchEntry entry; bool operator==(const FileShared&) const = default; };
using NetworkEvent = std::variant<PeerJoined, PeerLeft, FileShared>;

std::string network_event_to_json(const NetworkEvent& ev);
Result<NetworkEvent> network_event_from_json(std::string_view text);

struct StatsReport {
  std::string peer_id;
  std::uint64_t storage_quota_bytes = 0;
  std::uint64_t storage_used_bytes = 0;
  std::uint32_t files_shared = 0;
};

std::string stats_report_to_json(const StatsReport& r);

}  // namespace vorsel
