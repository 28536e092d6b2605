/*
 * Keeps a list of providers per file, so that a file's chunks can share one lookup, and orders
 * peers by failures and load. look_up asks the network about one chunk and passes a non-empty
 * answer to hold; providers and look_again serve from that list within its lifetime, or join a
 * lookup already running for the file. mu_ guards the lists, their recency order and the request
 * counts; it is released before each co_await, as a coroutine may resume on another thread.
 */
#include "engine/src/streaming/file_providers.hpp"

#include <algorithm>

#include <optional>

#include <boost/asio/this_coro.hpp>

namespace vorsel::streaming {

namespace asio = boost::asio;
using libp2p::PeerId;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::vector<PeerId>& peers, const PeerId& p) {
  return std::find(peers.begin(), peers.end(), p) != peers.end();
}

// Those that failed go last, in the order they failed.
void order(std::vector<PeerId>& peers, const std::vector<PeerId>& failed) {
  std::stable_partition(peers.begin(), peers.end(), [&](const PeerId& p) { return !contains(failed, p); });
}

}  // namespace

asio::awaitable<ProviderList> FileProviders::providers(ChunkNetwork& network, const std::string& file_id,
                                                       const std::string& chunk_id) {
  RunsByKey<std::vector<PeerId>>::RunPtr running;
  bool recheck = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(file_id); it != files_.end()) {
      Entry& e = it->second;
      const auto now = Clock::now();
      if (now - e.found < limits_.lifetime) {
        recency_.splice(recency_.begin(), recency_, e.use);
        // Uses are counted only while the list is short: with recheck_at at 4, the fourth use
        // looks again and moves the mark to 8, so rechecks grow rarer.
        if (e.peers.size() >= limits_.enough_providers || ++e.uses < e.recheck_at) co_return ProviderList{e.peers, true};
        // This caller looks again, for everyone: the others go on with the list as it is.
        e.recheck_at = std::max<std::size_t>(1, e.recheck_at) * 2;
        recheck = true;
      }
    }
    // Under mu_, as a lookup holds its list before it ends: a caller that missed the list
    // finds the lookup.
    if (!recheck) running = running_.join(file_id);
  }
  if (recheck) {
    std::vector<PeerId> merged = co_await look_up(network, file_id, chunk_id, true);
    co_return ProviderList{std::move(merged), true};
  }
  if (running) {
    std::optional<std::vector<PeerId>> theirs = co_await running_.outcome_of(std::move(running));
    // That lookup may have asked about another chunk, so an empty or missing outcome says nothing
    // of this one, which then gets its own lookup.
    if (theirs && !theirs->empty()) co_return ProviderList{std::move(*theirs), true};
  }
  std::vector<PeerId> own = co_await look_up(network, file_id, chunk_id);
  // Not marked held, as these peers were just found for this very chunk: ChunkRoad::over_network
  // calls refresh for a held list, which would repeat the lookup.
  co_return ProviderList{std::move(own), false};
}

asio::awaitable<std::vector<PeerId>> FileProviders::refresh(ChunkNetwork& network, const std::string& file_id,
                                                            const std::string& chunk_id) {
  co_return co_await look_up(network, file_id, chunk_id);
}

asio::awaitable<std::vector<PeerId>> FileProviders::look_again(ChunkNetwork& network, const std::string& file_id,
                                                               const std::string& chunk_id,
                                                               const std::vector<PeerId>& asked) {
  RunsByKey<std::vector<PeerId>>::RunPtr running;
  {
    std::lock_guard lock(mu_);
    // The held list serves only if it names a peer outside asked; it is returned whole, and
    // ChunkRoad::look_once drops those already asked.
    if (auto it = files_.find(file_id); it != files_.end() && Clock::now() - it->second.found < limits_.lifetime)
      for (const PeerId& p : it->second.peers)
        if (!contains(asked, p)) co_return it->second.peers;
    running = running_.join(file_id);
  }
  if (running) {
    std::optional<std::vector<PeerId>> theirs = co_await running_.outcome_of(std::move(running));
    co_return theirs ? std::move(*theirs) : std::vector<PeerId>{};
  }
  co_return co_await look_up(network, file_id, chunk_id);
}

void FileProviders::failed(const std::string& file_id, const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = files_.find(file_id);
  if (it == files_.end() || !contains(it->second.peers, peer)) return;
  Entry& e = it->second;
  std::erase(e.failed, peer);
  e.failed.push_back(peer);
  order(e.peers, e.failed);
}

std::vector<PeerId> FileProviders::choose(std::vector<PeerId> peers, std::size_t max) {
  // Cut before sorting, so the list's order decides who is asked and load only who goes first:
  // with max 3 and loads A 2, B 0, C 1, D 0, the result is B, C, A. Ties keep the list's order.
  if (peers.size() > max) peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(max), peers.end());
  std::lock_guard lock(mu_);
  auto load = [&](const PeerId& p) {
    auto it = asking_.find(p);
    return it == asking_.end() ? std::size_t{0} : it->second;
  };
  std::stable_sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) { return load(a) < load(b); });
  return peers;
}

FileProviders::Asking::Asking(FileProviders& providers, PeerId peer) : providers_(providers), peer_(std::move(peer)) {
  std::lock_guard lock(providers_.mu_);
  ++providers_.asking_[peer_];
}

FileProviders::Asking::~Asking() {
  std::lock_guard lock(providers_.mu_);
  // Erased at zero, so asking_ holds just the peers with requests under way; choose reads a
  // missing one as 0.
  if (auto it = providers_.asking_.find(peer_); it != providers_.asking_.end() && --it->second == 0)
    providers_.asking_.erase(it);
}

asio::awaitable<std::vector<PeerId>> FileProviders::look_up(ChunkNetwork& network, const std::string& file_id,
                                                            const std::string& chunk_id, bool merge) {
  // However the lookup ends, its waiters are let go. A merging lookup is nobody's to join.
  std::optional<RunsByKey<std::vector<PeerId>>::Ticket> ticket;
  if (!merge) ticket.emplace(running_.start(file_id, co_await asio::this_coro::executor, {}));

  std::vector<PeerId> peers;
  auto found = co_await network.find_providers(chunk_id);
  if (found) peers = std::move(*found);
  if (!peers.empty()) {
    std::lock_guard lock(mu_);
    peers = hold(file_id, std::move(peers), merge);
  }
  if (ticket) ticket->end(peers);
  co_return peers;
}

// The caller must hold mu_. Returns a copy of the list as now held, which after a merge includes
// the older peers.
std::vector<PeerId> FileProviders::hold(const std::string& file_id, std::vector<PeerId> peers, bool merge) {
  const auto now = Clock::now();
  auto it = files_.find(file_id);
  if (it == files_.end()) {
    recency_.push_front(file_id);
    it = files_.emplace(file_id, Entry{{}, {}, now, recency_.begin(), 0, limits_.short_list_recheck}).first;
    // The new entry is at the front and eviction takes from the back; the floor of 1 keeps it
    // alive even with max_files 0, as it is still used below.
    while (files_.size() > std::max<std::size_t>(1, limits_.max_files)) {
      files_.erase(recency_.back());
      recency_.pop_back();
    }
  } else {
    recency_.splice(recency_.begin(), recency_, it->second.use);
    // An expired list's failures are forgotten with it.
    if (now - it->second.found >= limits_.lifetime) it->second.failed.clear();
  }
  Entry& e = it->second;
  // A merge leaves found alone, so added peers do not prolong the list's life; an expired list is
  // replaced instead.
  if (merge && now - e.found < limits_.lifetime) {
    for (PeerId& p : peers)
      if (!contains(e.peers, p)) e.peers.push_back(std::move(p));
  } else {
    e.peers = std::move(peers);
    e.found = now;
    e.uses = 0;
    e.recheck_at = limits_.short_list_recheck;
  }
  // Peers appended by a merge move ahead of the failed ones here.
  order(e.peers, e.failed);
  return e.peers;
}

}  // namespace vorsel::streaming
