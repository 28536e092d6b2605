/*
 * Keeps known peers in buckets chosen by their key's distance from the local key, and decides who
 * may enter a full one. Changes to an entry go through place(), which upholds the order that the
 * other methods read from: disconnected entries first, connected ones after, so the front entry
 * alone tells whether a bucket has anyone to evict. update() and set_status() first call
 * apply_pending(), so entries that are due move in before the bucket is examined. Time is always
 * passed in by the caller, and next_pending_deadline() tells when apply_pending() next has work.
 */
#include "libp2p/protocols/kad/routing_table.hpp"

#include <algorithm>

namespace libp2p::kad {

RoutingTable::RoutingTable(const PeerId& local, size_t bucket_size, Clock::duration pending_timeout,
                           size_t max_addresses, Clock::duration alive_after_disconnect)
    : local_key_(KadKey::from_peer(local)),
      bucket_size_(bucket_size),
      pending_timeout_(pending_timeout),
      max_addresses_(max_addresses),
      alive_after_disconnect_(alive_after_disconnect) {}

void RoutingTable::merge_addresses(std::vector<Multiaddr>& into, std::span<const Multiaddr> more) const {
  // Only the newest max_addresses_ of `more` can stay, so a long list costs no more than that.
  if (more.size() > max_addresses_) more = more.last(max_addresses_);
  // Oldest first, newest last. With a limit of 3, merging [b, d] into [a, b, c] gives [a, c, b,
  // d], and the cut below drops a.
  for (const auto& a : more) {
    if (auto seen = std::find(into.begin(), into.end(), a); seen != into.end()) into.erase(seen);
    into.push_back(a);
  }
  if (into.size() > max_addresses_)
    into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(max_addresses_));
}

// Connected until now counts as seen now: a disconnection is the last moment the peer was seen.
void RoutingTable::set_entry_status(RoutingEntry& e, EntryStatus status, Clock::time_point now) {
  // Must run before the status is overwritten, since it needs the old one. An entry that was
  // disconnected and stays so keeps its earlier time.
  if (status == EntryStatus::connected || e.status == EntryStatus::connected) e.last_connected = now;
  e.status = status;
}

bool RoutingTable::seen_recently(const RoutingEntry& e, Clock::time_point now) const {
  // An entry never connected is not recent. With the default duration of zero the comparison fails
  // for any elapsed time, which turns this grace off.
  return e.last_connected && now - *e.last_connected < alive_after_disconnect_;
}

size_t RoutingTable::Bucket::first_connected() const {
  size_t i = 0;
  while (i < nodes.size() && nodes[i].status == EntryStatus::disconnected) ++i;
  // Equals nodes.size() when no entry is connected, so place() then inserts at the end.
  return i;
}

std::optional<size_t> RoutingTable::bucket_of(const KadKey& key) const {
  // No index is what the callers take as the local peer itself.
  return local_key_.distance(key).bucket_index();
}

// Puts the entry at the most recent end of its part: in [d1, d2, c1] a connected one goes after
// c1, a disconnected one to index 2, before c1. The bucket size is not checked here, so callers
// make room first.
void RoutingTable::place(Bucket& b, RoutingEntry entry) {
  if (entry.status == EntryStatus::connected) {
    b.nodes.push_back(std::move(entry));
  } else {
    const auto pos = b.first_connected();
    b.nodes.insert(b.nodes.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
  }
}

InsertOutcome RoutingTable::update(const PeerId& peer, std::span<const Multiaddr> addresses,
                                   EntryStatus status, Clock::time_point now) {
  apply_pending(now);
  const auto key = KadKey::from_peer(peer);
  const auto index = bucket_of(key);
  if (!index) return {InsertOutcome::Kind::local, std::nullopt};
  Bucket& b = buckets_[*index];

  auto it = std::find_if(b.nodes.begin(), b.nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != b.nodes.end()) {
    RoutingEntry entry = std::move(*it);
    // Read before the erase below, which invalidates the iterator and shifts the next entry to the
    // front.
    const bool was_evict_candidate = it == b.nodes.begin();
    b.nodes.erase(it);
    merge_addresses(entry.addresses, addresses);
    set_entry_status(entry, status, now);
    // The entry a pending one waits to replace has proven alive: the pending one goes.
    if (was_evict_candidate && status == EntryStatus::connected) b.pending.reset();
    place(b, std::move(entry));
    return {InsertOutcome::Kind::updated, std::nullopt};
  }

  // A pending peer is refreshed where it is; replace_at stays, so repeated updates do not postpone
  // its turn.
  if (b.pending && b.pending->entry.peer == peer) {
    merge_addresses(b.pending->entry.addresses, addresses);
    set_entry_status(b.pending->entry, status, now);
    return {InsertOutcome::Kind::updated, std::nullopt};
  }

  // Starts as disconnected so that set_entry_status() stamps last_connected only if the peer is
  // connected now.
  RoutingEntry entry{peer, key, {}, EntryStatus::disconnected};
  set_entry_status(entry, status, now);
  merge_addresses(entry.addresses, addresses);
  if (b.nodes.size() < bucket_size_) {
    place(b, std::move(entry));
    return {InsertOutcome::Kind::inserted, std::nullopt};
  }
  // Looking at the front is enough: if it is connected, so are all the others. A pending entry
  // already waiting is not displaced by a later newcomer.
  if (!b.pending && !b.nodes.empty() && b.nodes.front().status == EntryStatus::disconnected &&
      !seen_recently(b.nodes.front(), now)) {
    b.pending = Pending{std::move(entry), now + pending_timeout_};
    // The front entry keeps its place for now. The caller learns who it is and can test it: an
    // update() as connected before the deadline drops the pending entry.
    return {InsertOutcome::Kind::pending, b.nodes.front().peer};
  }
  return {InsertOutcome::Kind::full, std::nullopt};
}

// The pending entry is changed in place, as it is not among the nodes. A present peer goes through
// update() with no addresses, which also reorders the bucket. The presence check is needed because
// update() would insert an unknown peer.
void RoutingTable::set_status(const PeerId& peer, EntryStatus status, Clock::time_point now) {
  apply_pending(now);
  const auto index = bucket_of(KadKey::from_peer(peer));
  if (!index) return;
  Bucket& b = buckets_[*index];
  if (b.pending && b.pending->entry.peer == peer) {
    set_entry_status(b.pending->entry, status, now);
    return;
  }
  if (std::any_of(b.nodes.begin(), b.nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; }))
    update(peer, {}, status, now);
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_of(KadKey::from_peer(peer));
  if (!index) return false;
  Bucket& b = buckets_[*index];
  if (b.pending && b.pending->entry.peer == peer) {
    b.pending.reset();
    return true;
  }
  auto it = std::find_if(b.nodes.begin(), b.nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it == b.nodes.end()) return false;
  b.nodes.erase(it);
  // Room now: the pending entry need not wait.
  if (b.pending) {
    place(b, std::move(b.pending->entry));
    b.pending.reset();
  }
  return true;
}

std::optional<RoutingEntry> RoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_of(KadKey::from_peer(peer));
  if (!index) return std::nullopt;
  // Only the nodes are searched, so a peer that is merely pending is not found, and contains() is
  // false for it.
  for (const auto& e : buckets_[*index].nodes)
    if (e.peer == peer) return e;
  return std::nullopt;
}

std::vector<RoutingEntry> RoutingTable::closest(const KadKey& target, size_t count) const {
  // Pointers spare copying entries during the sort; they stay valid because the table does not
  // change meanwhile.
  std::vector<const RoutingEntry*> all;
  for (const auto& b : buckets_)
    for (const auto& e : b.nodes) all.push_back(&e);
  // partial_sort needs a middle within the range: asking for 21 of 5 entries gives 5. Only the
  // first n are put in order.
  const size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const RoutingEntry* a, const RoutingEntry* b) {
                      return a->key.distance(target) < b->key.distance(target);
                    });
  std::vector<RoutingEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*all[i]);
  return out;
}

std::vector<PeerId> RoutingTable::apply_pending(Clock::time_point now) {
  std::vector<PeerId> entered;
  for (auto& b : buckets_) {
    if (!b.pending || now < b.pending->replace_at) continue;
    if (b.nodes.size() >= bucket_size_) {
      // A connected front means that no disconnected entry is left.
      if (b.nodes.front().status == EntryStatus::connected) {
        // Everyone proved alive meanwhile: no room for the newcomer.
        b.pending.reset();
        continue;
      }
      // Evicts whichever entry is at the front now. If the candidate named earlier was refreshed
      // while still disconnected, it has moved back and another may stand here.
      b.nodes.erase(b.nodes.begin());
    }
    // The peer is copied out before the entry is moved from on the next line.
    entered.push_back(b.pending->entry.peer);
    place(b, std::move(b.pending->entry));
    b.pending.reset();
  }
  return entered;
}

std::optional<Clock::time_point> RoutingTable::next_pending_deadline() const {
  std::optional<Clock::time_point> t;
  for (const auto& b : buckets_)
    if (b.pending && (!t || b.pending->replace_at < *t)) t = b.pending->replace_at;
  return t;
}

size_t RoutingTable::size() const noexcept {
  size_t n = 0;
  // Pending entries are not counted.
  for (const auto& b : buckets_) n += b.nodes.size();
  return n;
}

std::vector<size_t> RoutingTable::non_empty_buckets() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (!buckets_[i].nodes.empty()) out.push_back(i);
  return out;
}

std::optional<RoutingEntry> RoutingTable::pending(size_t index) const {
  // An index past the last bucket throws std::out_of_range.
  const auto& b = buckets_.at(index);
  if (!b.pending) return std::nullopt;
  return b.pending->entry;
}

}  // namespace libp2p::kad
