/*
 * Decides which inbound connections may enter and which established ones should go, without
 * closing any itself. admit_inbound() tests the limits first and raises the counts only when all
 * have passed; the admission it returns must go to release() once, which lowers the same counts.
 * For closing, the caller gathers ConnectionUse records, lets credit_inbound_use() merge the
 * remote's use into them, and then asks select_for_trim() or unused_deadline(). Nothing here
 * locks, so all calls belong on one strand.
 */
#include "libp2p/swarm/connection_manager.hpp"

#include <algorithm>

namespace libp2p::swarm {

namespace {

// The remote's IP (the first component) when it is a direct address; none for relayed ones.
std::optional<MultiaddrComponent> direct_ip(const Multiaddr& remote) {
  // A relayed address begins with the relay's part, which must not be counted as the remote's IP;
  // an empty one has no front().
  if (remote.is_circuit() || remote.empty()) return std::nullopt;
  const auto& first = remote.components().front();
  if (first.proto != Proto::ip4 && first.proto != Proto::ip6) return std::nullopt;
  return first;
}

bool is_loopback(const MultiaddrComponent& ip) {
  // All of 127.x.x.x is loopback in IPv4, but in IPv6 only ::1, fifteen zero bytes and a 1.
  if (ip.proto == Proto::ip4) return ip.value.size() == 4 && ip.value[0] == 127;
  if (ip.value.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i)
    if (ip.value[i] != 0) return false;
  return ip.value[15] == 1;
}

std::string ip_key(const MultiaddrComponent& ip) {
  std::string key(ip.value.begin(), ip.value.end());
  // The leading family byte keeps IPv4 and IPv6 keys apart in one map.
  key.insert(key.begin(), static_cast<char>(ip.proto == Proto::ip4 ? 4 : 6));
  return key;
}

std::string shown(const MultiaddrComponent& ip) {
  Multiaddr m;
  m.push(ip.proto, ip.value);
  return m.to_string();
}

}  // namespace

ConnectionManager::ConnectionManager(ConnectionManagerConfig config) : config_(std::move(config)) {
  if (config_.inbound_rate) rate_.emplace(*config_.inbound_rate);
}

void ConnectionManager::forget_full_rate_buckets(Clock::time_point now) {
  // A full bucket behaves like a new one, so dropping it loses nothing. Buckets still refilling
  // stay even past this size, since dropping one would give its IP a fresh allowance.
  if (rate_per_ip_.size() < config_.rate_buckets_kept) return;
  for (auto it = rate_per_ip_.begin(); it != rate_per_ip_.end();)
    it = it->second.full(now) ? rate_per_ip_.erase(it) : std::next(it);
}

Result<InboundAdmission> ConnectionManager::admit_inbound(const Multiaddr& remote, Clock::time_point now) {
  if (config_.max_inbound && inbound_ >= *config_.max_inbound)
    return fail(Errc::limit_reached, "too many inbound connections");
  InboundAdmission admission;
  auto ip = direct_ip(remote);
  // Clearing `ip` exempts loopback from both the per-IP count and the per-IP rate; the total
  // limits still apply.
  if (ip && !config_.per_ip_limit_covers_loopback && is_loopback(*ip)) ip.reset();
  const std::string key = ip ? ip_key(*ip) : std::string();
  if (ip && config_.max_inbound_per_ip) {
    auto it = per_ip_.find(key);
    if (it != per_ip_.end() && it->second >= *config_.max_inbound_per_ip)
      return fail(Errc::limit_reached, "too many inbound connections from " + shown(*ip));
  }
  TokenBucket* ip_rate = nullptr;
  if (ip && config_.inbound_rate_per_ip) {
    forget_full_rate_buckets(now);
    // The pointer stays good because map nodes do not move and the sweep has already run. An IP
    // seen before keeps its bucket.
    ip_rate = &rate_per_ip_.try_emplace(key, *config_.inbound_rate_per_ip, now).first->second;
    // Only looks at the balance; the token is taken after the total rate has agreed. So a refusal
    // for one IP uses up none of the total, and a refusal by the total costs the IP nothing.
    if (ip_rate->balance(now) < 1) return fail(Errc::limit_reached, "inbound connections from " + shown(*ip) + " too frequent");
  }
  if (rate_ && !rate_->try_take(1, now)) return fail(Errc::limit_reached, "inbound connections too frequent");
  if (ip_rate) ip_rate->try_take(1, now);
  if (ip) {
    // Counted even when no per-IP maximum is set; admission.ip tells release() which entry to
    // lower.
    ++per_ip_[key];
    admission.ip = key;
  }
  ++inbound_;
  return admission;
}

ConnectionManager::Clock::duration ConnectionManager::inbound_rate_wait(Clock::time_point now) {
  return rate_ ? rate_->wait_for(1, now) : Clock::duration::zero();
}

void ConnectionManager::release(const InboundAdmission& admission) {
  if (inbound_ > 0) --inbound_;
  if (!admission.ip) return;
  auto it = per_ip_.find(*admission.ip);
  if (it == per_ip_.end()) return;
  // Entries go at zero, so the map holds only IPs with admitted connections.
  if (--it->second == 0) per_ip_.erase(it);
}

std::optional<std::string> ConnectionManager::use_group(const Multiaddr& remote) const {
  if (remote.is_circuit()) {
    // All the peers behind one relay share its address.
    const std::string text = remote.to_string();
    // The text prefix cannot clash with ip_key(), whose keys begin with the byte 4 or 6.
    return "relay:" + text.substr(0, text.find("/p2p-circuit"));
  }
  auto ip = direct_ip(remote);
  if (!ip) return std::nullopt;
  if (!config_.per_ip_limit_covers_loopback && is_loopback(*ip)) return std::nullopt;
  // One holder of an IPv6 /64 has all of its addresses.
  if (ip->proto == Proto::ip6 && ip->value.size() == 16) ip->value.resize(8);
  // The key is 5 bytes for IPv4 and 9 for an IPv6 /64: the family byte, then 4 or 8 of address.
  return ip_key(*ip);
}

void ConnectionManager::credit_inbound_use(std::vector<ConnectionUse>& connections) const {
  // The pointers lead into `connections`, which must not grow or shrink while they are used.
  std::map<std::string, std::vector<ConnectionUse*>> groups;
  for (auto& c : connections) {
    if (!c.last_inbound_use && !c.inbound_in_use) continue;
    if (c.use_group) groups[*c.use_group].push_back(&c);
    else {
      // Without a group the remote's use counts unbounded. Taking the maximum means credit can
      // only move last_use later.
      c.in_use = c.in_use || c.inbound_in_use;
      if (c.last_inbound_use) c.last_use = std::max(c.last_use, *c.last_inbound_use);
    }
  }
  for (auto& [key, members] : groups) {
    std::sort(members.begin(), members.end(), [](const ConnectionUse* a, const ConnectionUse* b) {
      if (a->inbound_in_use != b->inbound_in_use) return a->inbound_in_use;
      // An empty optional compares less than any time, so a connection without one sorts last.
      if (a->last_inbound_use != b->last_inbound_use) return a->last_inbound_use > b->last_inbound_use;
      return a->id < b->id;
    });
    // With a bound of 2 and a group of 5, the first two are credited and the other three keep only
    // this node's own use.
    const size_t credited = std::min(members.size(), config_.inbound_use_credited_per_ip);
    for (size_t i = 0; i < credited; ++i) {
      auto& c = *members[i];
      c.in_use = c.in_use || c.inbound_in_use;
      if (c.last_inbound_use) c.last_use = std::max(c.last_use, *c.last_inbound_use);
    }
  }
}

std::vector<ConnectionId> ConnectionManager::select_for_trim(const std::vector<ConnectionUse>& connections,
                                                             Clock::time_point now) const {
  if (!over_high_water(connections.size())) return {};
  std::vector<const ConnectionUse*> candidates;
  for (const auto& c : connections) {
    if (c.in_use || c.kept || is_protected(c.peer)) continue;
    if (now - c.established < config_.grace_period) continue;
    candidates.push_back(&c);
  }
  // The ones the remote dialled before the ones we chose to dial; unused longest first.
  std::sort(candidates.begin(), candidates.end(), [](const ConnectionUse* a, const ConnectionUse* b) {
    if (a->role != b->role) return a->role == Role::listener;
    if (a->last_use != b->last_use) return a->last_use < b->last_use;
    return a->id < b->id;
  });
  // 110 connections with a low water of 90 give an excess of 20. The minimum keeps the unsigned
  // subtraction from wrapping when low_water is the larger. Spared connections count in the total,
  // so fewer than the excess may be returned.
  const size_t excess = connections.size() - std::min<size_t>(connections.size(), config_.low_water);
  std::vector<ConnectionId> out;
  for (size_t i = 0; i < candidates.size() && out.size() < excess; ++i) out.push_back(candidates[i]->id);
  return out;
}

std::optional<ConnectionManager::Clock::time_point> ConnectionManager::unused_deadline(const ConnectionUse& c) const {
  // `kept` is not looked at here: it spares a connection from trim, not from the unused rule.
  if (!config_.unused_connection_timeout || c.in_use || is_protected(c.peer)) return std::nullopt;
  return c.last_use + *config_.unused_connection_timeout;
}

bool ConnectionManager::is_background(const std::string& protocol) const {
  const auto& b = config_.background_protocols;
  return std::find(b.begin(), b.end(), protocol) != b.end();
}

}  // namespace libp2p::swarm
