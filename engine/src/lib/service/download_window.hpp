#pragma once
// A download's chunks, fetched with a window of them under way at once. Each chunk comes
// along the chunk road (chunk_road.hpp: the content store, the file's providers, gossip,
// with the download's limits and log lines) and is checked against the length of its place
// (manifest_trust.hpp). One writer takes the chunks in manifest order from a reorder buffer
// and appends each to the temporary file and to the whole-file digest, so the file only
// ever grows at its end and never holds a gap; a chunk is only started while it lies within
// `window` chunks of the first one not yet written, so the buffer, the chunks under way and
// their bytes in memory stay within `window` chunks.
//
// The outcome is the one of taking the chunks one after another: the first chunk in manifest
// order that cannot be had ends the download with "failed to fetch chunk {i}/{n}" (chunks
// after it that are still under way are called off), and the temporary file then holds
// exactly the chunks before it. A chunk of the wrong length ends it at once, whatever its
// place: the manifest is refuted. download_window returns only once every chunk task it
// started has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "engine/src/streaming/chunk_network.hpp"
#include "engine/src/streaming/chunk_road.hpp"

namespace vorsel {

struct DownloadWindowConfig {
  std::size_t window = 16;
  // At most 3 providers, 5 attempts each; then 5 gossip attempts of 30 s, 500 ms apart, and
  // beside them up to 10 more provider lookups, 0.25 s to 4 s apart (27.75 s in all): a
  // download started right after a share finds its providers once their records are out.
  streaming::RoadLimits limits{3,
                               5,
                               5,
                               std::chrono::milliseconds{30'000},
                               std::chrono::milliseconds{500},
                               {10, std::chrono::milliseconds{250}, std::chrono::milliseconds{4'000}}};
  // Each time this many more bytes lie in order in the temporary file, they are handed to
  // the device (without waiting), so the final sync does not write the whole file at once.
  std::uint64_t writeback_step = 8ull << 20;
};

struct DownloadJob {
  const Manifest* manifest = nullptr;  // of a checked shape (check_manifest_shape)
  std::string file_id;                 // as the caller named the file
  std::filesystem::path data_dir;      // the content store
  const PosixFile* out = nullptr;      // the empty temporary file, open for writing
};

struct AssembledFile {
  std::string digest_hex;  // of all chunks in manifest order
  std::uint64_t size = 0;
};

// Runs on the run-time of `network`; `job.manifest`, `job.out`, `network` and `road` must
// outlive it (it returns only after its tasks have ended).
boost::asio::awaitable<Result<AssembledFile>> download_window(DownloadJob job, streaming::ChunkNetwork& network,
                                                              streaming::ChunkRoad& road,
                                                              DownloadWindowConfig config = {});

}  // namespace vorsel
