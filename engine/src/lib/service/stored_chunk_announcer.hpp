#pragma once
// Provider records live in memory: after a restart nobody would learn from this node that it
// holds the chunks of the files in its store. The start therefore announces them again in a
// background task; from then on Kademlia republishes the keys it provides (every 12 hours,
// refreshing their lifetime), as it does for the keys of new shares.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/src/dht/dht_client.hpp"
#include "engine/src/lib/service/engine_runtime.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

struct StoredChunks {
  std::vector<std::string> ids;  // every id once
  std::size_t files = 0;         // files that gave at least one id
  bool capped = false;           // more stored chunks than the limit allowed
};

// The chunks the store holds for the files it has manifests of: files newest first (by the
// manifest's modification time), each file's chunks in order, at most `limit` ids. Manifests
// that cannot be read and ids that fail the id check are skipped.
StoredChunks stored_chunks_newest_first(const std::filesystem::path& data_dir, std::size_t limit);

struct StoredChunkAnnouncerConfig {
  // The node reaches no peer before it has met one: the announcements wait for the first
  // seed to be identified (not at all without seeds), at most this long.
  std::chrono::seconds seed_wait{60};
  // Announcements started together, and the pause after each such batch, so that the
  // lookups do not arrive at the seeds all at once.
  std::size_t batch = 16;
  std::chrono::milliseconds batch_pause{1000};
};

// How many stored chunks the start announces when the node provides at most
// `max_provided_keys` keys: three quarters, so that at least a quarter stays for the chunks
// of new shares (a store larger than the limit would otherwise leave none).
constexpr std::size_t stored_chunk_budget(std::size_t max_provided_keys) {
  return max_provided_keys - (max_provided_keys + 3) / 4;
}

// Spawns the detached announcement task on the run-time; it announces at most `limit` chunks.
void spawn_stored_chunk_announcer(EngineRuntime& runtime, DhtClient dht, std::vector<libp2p::PeerId> seeds,
                                  std::filesystem::path data_dir, std::size_t limit,
                                  StoredChunkAnnouncerConfig config = {});

}  // namespace vorsel
