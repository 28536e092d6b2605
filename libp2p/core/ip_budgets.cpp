/*
 * Maps a remote address to a key and gives each connection a lease on the bucket stored under it.
 * Opening counts a connection in, releasing counts it out, and an entry without connections can
 * then expire. Sweeps run from open, when one is due or the table is full. Leases share ownership
 * of the entry, so dropping it from the table leaves open connections their bucket.
 */
#include "libp2p/core/ip_budgets.hpp"

#include <algorithm>
#include <string_view>

namespace libp2p {

namespace {
// An IPv6 host usually has a whole /64 to pick addresses from.
constexpr size_t kIp6PrefixBytes = 8;
// The explicit length is needed because the prefix starts with NUL bytes.
constexpr std::string_view kMappedIp4Prefix{"\0\0\0\0\0\0\0\0\0\0\xff\xff", 12};
}  // namespace

std::string remote_ip_key(const Multiaddr& remote) {
  if (remote.empty() || remote.is_circuit()) return {};
  const auto& first = remote.components().front();
  const auto* ip = reinterpret_cast<const char*>(first.value.data());
  if (first.proto == Proto::ip4 && first.value.size() == 4) return std::string(1, '4').append(ip, 4);
  if (first.proto != Proto::ip6 || first.value.size() != 16) return {};
  // An IPv4 peer seen through a dual-stack socket (::ffff:a.b.c.d) counts as its IPv4 address.
  if (std::string_view(ip, 12) == kMappedIp4Prefix) return std::string(1, '4').append(ip + 12, 4);
  return std::string(1, '6').append(ip, kIp6PrefixBytes);
}

bool is_loopback_ip_key(const std::string& key) {
  if (key.empty()) return false;
  if (key[0] == '4') return key.size() == 5 && static_cast<unsigned char>(key[1]) == 127;
  return key.find_first_not_of('\0', 1) == std::string::npos;
}

void IpBudgets::Lease::release(Clock::time_point now) {
  if (!entry_) return;
  // Only the last connection to leave stamps the closing time.
  if (entry_->connections > 0 && --entry_->connections == 0) entry_->closed = now;
  entry_.reset();
}

IpBudgets::IpBudgets(RateLimit limit, IpTableLimits table) : limit_(limit), table_(table) {}

bool IpBudgets::expired(Entry& e, Clock::time_point now) const {
  if (e.connections > 0) return false;
  // A full bucket equals what a new entry starts with, so nothing is lost by forgetting it.
  return now - e.closed >= table_.keep_after_close || e.bucket.full(now);
}

void IpBudgets::forget_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](auto& kv) { return expired(*kv.second, now); });
  next_sweep_ = now + table_.keep_after_close;
}

void IpBudgets::make_room(Clock::time_point now) {
  forget_expired(now);
  if (entries_.size() < table_.max_ips) return;
  // The IP without connections that closed longest ago, else the one opened longest ago.
  auto worse = [](const Entry& a, const Entry& b) {
    if ((a.connections == 0) != (b.connections == 0)) return a.connections == 0;
    return a.connections == 0 ? a.closed < b.closed : a.opened < b.opened;
  };
  // The table cannot be empty here: open returns early when max_ips is 0.
  auto victim = std::min_element(entries_.begin(), entries_.end(),
                                 [&](const auto& a, const auto& b) { return worse(*a.second, *b.second); });
  entries_.erase(victim);
}

IpBudgets::Lease IpBudgets::open(const Multiaddr& remote, Clock::time_point now) {
  if (table_.max_ips == 0) return {};
  std::string key = remote_ip_key(remote);
  if (key.empty() || (!table_.covers_loopback && is_loopback_ip_key(key))) return {};
  if (now >= next_sweep_) forget_expired(now);
  auto it = entries_.find(key);
  // A sweep may not be due yet, so a stale entry is replaced here. With 300 s kept, an IP closed
  // at 0 and still held by a sweep at 299 starts afresh at 400, before the next sweep at 599.
  if (it != entries_.end() && now - it->second->closed >= table_.keep_after_close && it->second->connections == 0) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= table_.max_ips) make_room(now);
    it = entries_.emplace(std::move(key), std::make_shared<Entry>(limit_, now)).first;
  }
  auto& entry = it->second;
  ++entry->connections;
  // Renewed by each connection, so eviction goes by an IP's newest one.
  entry->opened = now;
  return Lease(entry);
}

}  // namespace libp2p
