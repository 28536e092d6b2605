#pragma once
// The providers of the files being fetched, one list per file, shared by the download and the
// streaming server. A file's chunks are almost always held by the same peers (those that
// shared or downloaded it), so the first chunk's lookup serves the whole file: later chunks,
// and later ranges of the same file, ask the peers found then instead of looking them up
// again. A list that failed a chunk is replaced by that chunk's own lookup; a provider that
// failed goes to the back of its file's list. A short list grows: now and then a chunk's own
// lookup adds the providers it found, so a download meets every provider early on. Requests under way are counted per provider,
// so that many chunks at once spread over the providers.

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/lib/runs_by_key.hpp"
#include "engine/src/streaming/chunk_network.hpp"

namespace vorsel::streaming {

struct FileProvidersLimits {
  std::size_t max_files = 64;               // lists held at once; the least recently used goes
  std::chrono::seconds lifetime{120};       // a list older than this is looked up again
  // A list shorter than this is looked at again (a lookup answers with the first providers
  // it meets, often one): a later chunk's own lookup adds the providers it finds, at the
  // `short_list_recheck`-th use of the list, then at twice as many uses each time.
  std::size_t enough_providers = 3;
  std::size_t short_list_recheck = 16;
};

struct ProviderList {
  std::vector<libp2p::PeerId> peers;
  bool held = false;  // the file's list from an earlier lookup, not this chunk's own
};

class FileProviders {
 public:
  explicit FileProviders(FileProvidersLimits limits = {}) : limits_(limits) {}

  // The file's list when one is held; else the chunk's providers, then held for the file.
  // While one lookup for a file runs, other callers for that file wait for its outcome
  // instead of starting their own. A failed or empty lookup is not held.
  boost::asio::awaitable<ProviderList> providers(ChunkNetwork& network, const std::string& file_id,
                                                 const std::string& chunk_id);
  // The chunk's own providers, looked up now; they replace the file's list (when not empty).
  boost::asio::awaitable<std::vector<libp2p::PeerId>> refresh(ChunkNetwork& network, const std::string& file_id,
                                                              const std::string& chunk_id);
  // For a chunk that none of the providers known so far delivered: the file's list as held
  // now when it names someone not in `asked`; else the outcome of the file's lookup under way;
  // else the chunk's own providers, looked up now (held as refresh holds them). Many chunks
  // of one file looking again at once make one lookup between them.
  boost::asio::awaitable<std::vector<libp2p::PeerId>> look_again(ChunkNetwork& network, const std::string& file_id,
                                                                 const std::string& chunk_id,
                                                                 const std::vector<libp2p::PeerId>& asked);
  // `peer` did not deliver a chunk of the file: it is asked last from now on.
  void failed(const std::string& file_id, const libp2p::PeerId& peer);

  // The first `max` of `peers`, those with the fewest requests under way first.
  std::vector<libp2p::PeerId> choose(std::vector<libp2p::PeerId> peers, std::size_t max);

  // Counts a request under way to `peer` while it lives.
  class Asking {
   public:
    Asking(FileProviders& providers, libp2p::PeerId peer);
    ~Asking();
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

   private:
    FileProviders& providers_;
    libp2p::PeerId peer_;
  };

 private:
  struct Entry {
    std::vector<libp2p::PeerId> peers;   // in the order to ask them: those that failed last
    std::vector<libp2p::PeerId> failed;  // in the order they failed
    std::chrono::steady_clock::time_point found;
    std::list<std::string>::iterator use;  // place in the recency order
    // Uses of the list since it was found; a short one is looked at again at `recheck_at`.
    std::size_t uses = 0;
    std::size_t recheck_at = 0;
  };

  // `merge`: the peers found join the file's list instead of replacing it.
  boost::asio::awaitable<std::vector<libp2p::PeerId>> look_up(ChunkNetwork& network, const std::string& file_id,
                                                              const std::string& chunk_id, bool merge = false);
  // With mu_ held; returns the file's list as held now.
  std::vector<libp2p::PeerId> hold(const std::string& file_id, std::vector<libp2p::PeerId> peers, bool merge);

  FileProvidersLimits limits_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> files_;
  std::list<std::string> recency_;  // most recent first
  // One lookup per file at a time (merging ones aside); other callers wait for its outcome.
  RunsByKey<std::vector<libp2p::PeerId>> running_;
  std::map<libp2p::PeerId, std::size_t> asking_;
};

}  // namespace vorsel::streaming
