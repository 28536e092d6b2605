#pragma once
// Why a publish was refused. The debug form is what callers show and search, so the
// names and shapes live here only.

#include <string>

namespace libp2p::gossipsub {

struct PublishError {
  enum class Kind {
    Duplicate,                 // this message was already published
    SigningError,              // detail: the signer's reason
    NoPeersSubscribedToTopic,  // no known peer to send it to
    MessageTooLarge,           // the encoded RPC exceeds max_transmit_size
    TransformFailed,           // detail: the transform's reason
    AllQueuesFull,             // count: peers whose send queue refused it
  };

  Kind kind;
  std::string detail;  // SigningError, TransformFailed
  size_t count = 0;    // AllQueuesFull

  static PublishError duplicate() { return {Kind::Duplicate, {}, 0}; }
  static PublishError no_peers() { return {Kind::NoPeersSubscribedToTopic, {}, 0}; }
  static PublishError too_large() { return {Kind::MessageTooLarge, {}, 0}; }
  static PublishError signing(std::string why) { return {Kind::SigningError, std::move(why), 0}; }
  static PublishError transform(std::string why) { return {Kind::TransformFailed, std::move(why), 0}; }
  static PublishError all_queues_full(size_t n) { return {Kind::AllQueuesFull, {}, n}; }

  // "Duplicate", "NoPeersSubscribedToTopic", "MessageTooLarge", "AllQueuesFull(3)",
  // "SigningError(...)", "TransformFailed(...)".
  std::string debug() const;
};

}  // namespace libp2p::gossipsub
