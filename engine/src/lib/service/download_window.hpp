#pragma once
// A download's chunks, fetched with a window of them under way at once. Each chunk comes, as
// always, from the content store, else from up to three providers with their attempts, else
// from gossip; a fetched chunk is verified against its id on arrival, kept in the store and
// written at its place in the temporary file. The whole-file digest takes the chunks in
// manifest order from a reorder buffer; a chunk is only started while it lies within `window`
// chunks of the first one not yet digested, so the buffer, the chunks under way and their
// bytes in memory stay within `window` chunks.
//
// The providers are looked up for the file, not for each chunk (with the ids of the first
// chunks that need the network; a file's sharers announce all its chunks): the answers of up
// to three lookups are merged until three providers are known. They are looked up again when
// one of them fails a chunk or none is known. Each chunk asks the first three of the list,
// the one with the fewest requests under way first.
//
// The outcome is the one of taking the chunks one after another: the first chunk in manifest
// order that cannot be had ends the download with "failed to fetch chunk {i}/{n}" (chunks
// after it that are still under way are called off), and the temporary file then holds
// exactly the chunks before it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

// The network as a download uses it. Calls come from several chunks at once, from any thread
// of the run-time. Bytes come back unverified.
class DownloadRoads {
 public:
  virtual ~DownloadRoads() = default;
  virtual boost::asio::awaitable<Result<std::vector<libp2p::PeerId>>> find_providers(std::string chunk_id) = 0;
  // One provider, with all its attempts.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> ask_provider(libp2p::PeerId peer, std::string chunk_id) = 0;
  // One gossip attempt.
  virtual boost::asio::awaitable<Result<libp2p::Bytes>> ask_gossip(std::string chunk_id) = 0;
};

struct DownloadWindowConfig {
  std::size_t window = 16;
  std::size_t max_providers_asked = 3;
  int gossip_attempts = 5;
  std::chrono::milliseconds gossip_pause{500};
  // Each time this many more bytes lie in order in the temporary file, they are handed to
  // the device (without waiting), so the final sync does not write the whole file at once.
  std::uint64_t writeback_step = 8ull << 20;
};

struct DownloadJob {
  std::vector<std::string> chunk_ids;  // each passed check_id
  std::filesystem::path chunks_dir;    // the content store's chunk folder
  const PosixFile* out = nullptr;      // the empty temporary file, open for writing
  std::uint64_t chunk_size = 0;        // the manifest's: where each chunk is expected to start
};

struct AssembledFile {
  std::string digest_hex;  // of all chunks in manifest order
  std::uint64_t size = 0;
};

// Runs on the run-time of `roads`; both `job.out` and `roads` must outlive it.
boost::asio::awaitable<Result<AssembledFile>> download_window(DownloadJob job, DownloadRoads& roads,
                                                              DownloadWindowConfig config = {});

}  // namespace vorsel
