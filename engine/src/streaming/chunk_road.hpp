#pragma once
// The one road of a chunk, for the download and the streaming server alike: the content
// store; else the file's providers (one list per file, file_providers.hpp, looked up again
// for a chunk that none of them delivered), each over the chunk protocol; else gossip. Bytes
// from the network are used and stored only when their BLAKE3 digest equals the id, byte for
// byte; a stored chunk is used as stored.
//
// The store is looked at again before each network attempt, and a fetch of a chunk that
// another fetch of this process already has under way waits for that one instead of asking
// the network a second time (peers ignore a second request for one chunk from one node for a
// while, so two at once would only wait). A joined fetch that failed does not fail the one
// that joined it: that one then takes its own turn.
//
// A fetch that may look for providers again (RoadLimits::look_again) does so beside the gossip
// road when none of the providers it knew delivered: providers whose records could not yet be
// found at its first lookup (a share announces them after it returns) are asked once they
// appear, and the first of the two roads to deliver ends the other. A fetch that found nobody
// at all to ask takes its first look again before the gossip road starts.
//
// Callers keep their own windows and bounds; what differs between them (limits, log lines,
// error texts) comes in with each fetch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/runs_by_key.hpp"
#include "engine/src/streaming/chunk_network.hpp"
#include "engine/src/streaming/file_providers.hpp"

namespace vorsel::streaming {

struct RoadLimits {
  std::size_t max_providers = 3;
  std::uint32_t attempts_per_provider = 5;
  int gossip_attempts = 1;
  std::chrono::milliseconds gossip_wait{30'000};
  // After every failed gossip attempt, the last one included.
  std::chrono::milliseconds gossip_pause{0};
  // Lookups of the chunk's providers while the gossip road runs (the first of them before it
  // starts, when nobody was found to ask): the first after `first`, each later one twice as
  // long after the one before, up to `longest`; `lookups` at most (0: none).
  struct LookAgain {
    int lookups = 0;
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds longest{4'000};
  } look_again;
};

// What a fetch says on its way, and the texts of its errors. Every step says nothing unless
// the caller's report does. {peer} is a peer id's text, {e} an error's outermost message.
class RoadReport {
 public:
  virtual ~RoadReport() = default;
  virtual void from_store() {}
  virtual void to_network() {}
  // Another fetch of this process has the chunk under way; this one waits for it.
  virtual void joined() {}
  // Before the first network request (a fetch ahead of need may hold back here).
  virtual boost::asio::awaitable<void> before_network() { co_return; }
  virtual void providers_known(std::size_t) {}
  virtual void trying_provider(std::size_t /*i*/, std::size_t /*m*/, const std::string& /*peer*/) {}
  virtual void provider_failed(const std::string& /*peer*/, const Error&) {}
  virtual void provider_wrong_bytes(const std::string& /*peer*/, const std::string& /*digest*/) {}
  virtual void provider_delivered(const std::string& /*peer*/, std::size_t /*bytes*/) {}
  virtual void to_gossip() {}
  virtual void gossip_failed(int /*attempt*/, int /*attempts*/, const Error&) {}
  virtual void gossip_wrong_bytes(int /*attempt*/, const std::string& /*digest*/) {}
  virtual void gossip_delivered(int /*attempt*/) {}
  // A verified chunk could not be stored; the fetch goes on with it.
  virtual void store_failed(const Error&) {}
  // Whether a missing chunks folder is made again before a chunk is stored.
  virtual bool remake_chunk_folder() const { return false; }

  // The error of a stored chunk that cannot be read (the network is then not tried).
  virtual Error store_read_error(Error e) { return e; }
  // The error a failed gossip attempt leaves (a time-out has Errc::timeout).
  virtual Error gossip_error(Error e, std::chrono::milliseconds /*wait*/) { return e; }
  virtual Error gossip_hash_mismatch() { return Error(libp2p::Errc::failed, "hash mismatch"); }
};

struct ChunkWanted {
  std::string chunk_id;                // passed check_id
  std::optional<std::string> file_id;  // whose provider list serves it; none: its own lookup
  RoadLimits limits;
  bool use_store = true;  // false: every byte from the network (stored chunks are not read)
};

class ChunkRoad {
 public:
  // The road of the content store under `data_dir`, shared by everyone in this process who
  // fetches into that store (one engine's download and streaming server); made on first use.
  static std::shared_ptr<ChunkRoad> for_store(const std::filesystem::path& data_dir);

  explicit ChunkRoad(std::filesystem::path data_dir, FileProvidersLimits limits = {});
  ChunkRoad(const ChunkRoad&) = delete;
  ChunkRoad& operator=(const ChunkRoad&) = delete;

  FileProviders& providers() { return providers_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The chunk's bytes, or the last road's error: the store read's, or gossip's.
  boost::asio::awaitable<Result<libp2p::Bytes>> fetch(ChunkNetwork& network, ChunkWanted wanted,
                                                      RoadReport& report);

  // Fetches under way (for tests).
  std::size_t under_way() const;

 private:
  boost::asio::awaitable<Result<libp2p::Bytes>> over_network(ChunkNetwork& network, const ChunkWanted& wanted,
                                                             RoadReport& report);
  boost::asio::awaitable<Result<libp2p::Bytes>> over_gossip(ChunkNetwork& network, const ChunkWanted& wanted,
                                                            RoadReport& report);
  // The chunk's providers looked up again, those not in `asked` asked: the bytes of the first
  // that delivers, or nullopt.
  boost::asio::awaitable<std::optional<Result<libp2p::Bytes>>> look_once(ChunkNetwork& network,
                                                                         const ChunkWanted& wanted, RoadReport& report,
                                                                         std::vector<libp2p::PeerId>& asked);
  // Up to `lookups` of them, the first after `wait`, each later one twice as long after the
  // one before (up to the limits' longest). Ends only with a delivery; else waits until
  // called off.
  boost::asio::awaitable<Result<libp2p::Bytes>> look_again(ChunkNetwork& network, const ChunkWanted& wanted,
                                                           RoadReport& report, std::vector<libp2p::PeerId>& asked,
                                                           int lookups, std::chrono::milliseconds wait);

  std::filesystem::path data_dir_;
  FileProviders providers_;
  // One network fetch per chunk id; the others wait for its outcome.
  RunsByKey<Result<libp2p::Bytes>> under_way_;
};

}  // namespace vorsel::streaming
