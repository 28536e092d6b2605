#pragma once
// The two bodies of the chunk protocol; their CBOR frames live in chunk_codec.

#include <optional>
#include <string>

#include "libp2p/core/bytes.hpp"

namespace vorsel {

struct ChunkRequest {
  std::string chunk_id;
  bool operator==(const ChunkRequest&) const = default;
};

struct ChunkResponse {
  bool found = false;
  libp2p::Bytes data;
  std::optional<std::string> error;
  bool operator==(const ChunkResponse&) const = default;
};

}  // namespace vorsel
