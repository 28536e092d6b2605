/*
 * Keeps messages in a map by id, beside a queue of windows that records which ids came in when. A
 * new id goes into the front window, and shift drops the back window with its map entries, so a
 * cached id sits in one window.
 */
#include "libp2p/protocols/gossipsub/message_cache.hpp"

namespace libp2p::gossipsub {

// At least one window must exist, as put uses front() and shift uses back().
MessageCache::MessageCache(size_t history_length, size_t history_gossip)
    : history_gossip_(history_gossip), windows_(history_length == 0 ? 1 : history_length) {}

bool MessageCache::put(const MessageId& id, pb::Message message) {
  TopicId topic = message.topic();
  auto [it, fresh] = entries_.try_emplace(id, Entry{std::move(message), {}});
  if (!fresh) return false;
  windows_.front().push_back({id, std::move(topic)});
  return true;
}

const pb::Message* MessageCache::get(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.message;
}

const pb::Message* MessageCache::get_for_peer(const MessageId& id, const PeerId& peer,
                                              size_t max_transmissions) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  // A new peer's count starts at 0, so with a limit of 3 its fourth request gets null.
  size_t& count = it->second.iwant_counts[peer];
  if (count >= max_transmissions) return nullptr;
  ++count;
  return &it->second.message;
}

std::vector<MessageId> MessageCache::gossip_ids(const TopicId& topic) const {
  std::vector<MessageId> out;
  size_t n = std::min(history_gossip_, windows_.size());
  for (size_t w = 0; w < n; ++w)
    for (const auto& item : windows_[w])
      if (item.topic == topic) out.push_back(item.id);
  return out;
}

void MessageCache::shift() {
  for (const auto& item : windows_.back()) entries_.erase(item.id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace libp2p::gossipsub
