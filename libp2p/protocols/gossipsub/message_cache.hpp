#pragma once
// Recent messages, kept for `history_length` heartbeats so IWANT can be answered; the
// newest `history_gossip` windows are advertised in IHAVE.

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/gossipsub/message.hpp"
#include "libp2p/protocols/gossipsub/rpc.pb.h"

namespace libp2p::gossipsub {

class MessageCache {
 public:
  MessageCache(size_t history_length, size_t history_gossip);

  // False when the id is already cached.
  bool put(const MessageId& id, pb::Message message);
  const pb::Message* get(const MessageId& id) const;

  // The message for an IWANT from `peer`, unless that peer already asked for it
  // `max_transmissions` times.
  const pb::Message* get_for_peer(const MessageId& id, const PeerId& peer, size_t max_transmissions);

  // Ids in the gossip windows for `topic`, newest window first.
  std::vector<MessageId> gossip_ids(const TopicId& topic) const;

  // Starts a new window; messages of the oldest one are forgotten.
  void shift();

 private:
  struct Entry {
    pb::Message message;
    std::unordered_map<PeerId, size_t> iwant_counts;
  };
  struct WindowItem {
    MessageId id;
    TopicId topic;
  };

  size_t history_gossip_;
  std::unordered_map<MessageId, Entry> entries_;
  std::deque<std::vector<WindowItem>> windows_;  // front: newest
};

}  // namespace libp2p::gossipsub
