/*
 * Takes received gossip messages off a queue one at a time and routes each by topic to a handler
 * that reports a verdict and does the work. Chunk requests and chunk responses meet in
 * open_requests_: an admitted request opens a key made of requester and chunk, and a response
 * meant for another peer is accepted only while that key is held. The loop awaits a handler before
 * it reads the next message, so two handlers never touch this state at the same time. File
 * announcements leave the sequence through the index queue, which is told to finish when the
 * message queue closes.
 */
#include "engine/src/lib/gossip/gossip_receive_loop.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/gossip/file_index_queue.hpp"
#include "engine/src/lib/gossip/recent_keys.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/wire_messages.hpp"

namespace vorsel {
namespace {

namespace fs = std::filesystem;
using libp2p::gossipsub::MessageAcceptance;
using Clock = std::chrono::steady_clock;

// Failures become a negative answer with a reason in `err`, so the caller has something to publish
// in either case.
ChunkResp answer_for(const ChunkReq& req, const fs::path& chunks_dir) {
  ChunkResp resp{req.from, req.chunk, false, std::nullopt, std::nullopt};
  // The id becomes part of a file name below, so it is checked before a path is built from it. The
  // reply is the same as for a chunk that is absent.
  if (!check_id(req.chunk)) {
    resp.err = "chunk not found";
    return resp;
  }
  const fs::path file = chunks_dir / (req.chunk + ".bin");
  // Only a failed stat gives "chunk not found". A path that exists but cannot be read as a file,
  // such as a directory, gets past this check and ends in "read failed".
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    resp.err = "chunk not found";
    return resp;
  }
  auto bytes = read_file(file);
  if (!bytes) {
    resp.err = "read failed: " + bytes.error().message();
    return resp;
  }
  resp.ok = true;
  resp.data_b64 = base64::encode(*bytes);
  return resp;
}

// The request and the response handler both build their keys here, requester first: a response
// matches only when its `to` and chunk equal the request's `from` and chunk.
std::string request_key(const std::string& requester, const std::string& chunk) { return requester + '\n' + chunk; }

class GossipReceiver {
 public:
  GossipReceiver(std::string own_peer_id, fs::path chunks_dir, DhtClient client, WithEngineState with_state,
                 GossipLoopConfig config, boost::asio::any_io_executor executor)
      : own_peer_id_(std::move(own_peer_id)),
        chunks_dir_(std::move(chunks_dir)),
        client_(std::move(client)),
        with_state_(with_state),
        config_(config),
        limiter_(config.chunk_requests),
        open_requests_(config.answer_window, config.max_open_requests),
        index_(std::move(executor), std::move(with_state), config.index_queue),
        dropped_entry_log_(config.dropped_entry_log) {}

  // Called only after the receive loop has stopped reading, so no try_add can follow it.
  void finish() { index_.finish(); }

  // `msg` is a reference held across suspensions; it stays valid because the loop keeps the
  // message in its own frame until this call has completed.
  boost::asio::awaitable<void> handle(const PubsubMsg& msg) {
    if (msg.topic == kTopicChunkReq) {
      co_await on_chunk_request(msg);
    } else if (msg.topic == kTopicFiles) {
      on_file_event(msg);
    } else if (msg.topic == kTopicChunkResp) {
      co_await on_chunk_response(msg);
    } else {
      msg.validation.report(MessageAcceptance::Accept);  // not ours to judge
    }
  }

 private:
  boost::asio::awaitable<void> on_chunk_request(const PubsubMsg& msg) {
    auto parsed = wire_msg_from_json(libp2p::as_string(msg.data));
    // `req` points into `parsed`, which must therefore live until the log line after the publish.
    const auto* req = parsed ? std::get_if<ChunkReq>(&*parsed) : nullptr;
    // Answers go to `from`; one that is not the message's signed author would let anyone
    // point our answers at a third peer.
    if (!req || !msg.source || *msg.source != req->from) {
      msg.validation.report(MessageAcceptance::Reject);
      co_return;
    }
    const auto now = Clock::now();
    // A refused request leaves open_requests_ untouched, so the key of an earlier admitted request
    // for the same chunk stays open.
    if (!limiter_.admit(req->from, req->chunk, now)) {
      msg.validation.report(MessageAcceptance::Ignore);
      co_return;
    }
    const std::string key = request_key(req->from, req->chunk);
    // insert leaves a held key with its old expiry, so the key is erased first to give this
    // request a full window. With 30 s, a request at 0 s that is admitted again at 20 s stays open
    // until 50 s, not 30 s.
    open_requests_.erase(key);
    open_requests_.insert(key, now);
    msg.validation.report(MessageAcceptance::Accept);

    const std::string text = wire_msg_to_json(answer_for(*req, chunks_dir_));
    libp2p::Bytes payload(text.begin(), text.end());
    auto published = co_await client_.pubsub_publish(std::string(kTopicChunkResp), std::move(payload));
    if (!published)
      log::warn(log::kEngine, "[transfer] failed to publish chunk resp to " + log::escape(req->from) + ": " +
                                  published.error().message());
  }

  // A peer decides how often this runs, so the log line goes through the throttle; the Reject is
  // reported whether or not the line is written.
  void drop_entry(const PubsubMsg& msg, const std::string& why) {
    dropped_entry_log_.write(log::Level::warn, log::kEngine, "[engine] file announcement dropped: " + why);
    msg.validation.report(MessageAcceptance::Reject);
  }

  void on_file_event(const PubsubMsg& msg) {
    auto parsed = network_event_from_json(libp2p::as_string(msg.data));
    if (!parsed) return msg.validation.report(MessageAcceptance::Reject);
    if (const auto* joined = std::get_if<PeerJoined>(&*parsed)) {
      log::info(log::kEngine, "peer joined: " + log::escape(joined->peer_id));
      return msg.validation.report(MessageAcceptance::Accept);
    }
    if (const auto* left = std::get_if<PeerLeft>(&*parsed)) {
      log::info(log::kEngine, "peer left: " + log::escape(left->peer_id));
      return msg.validation.report(MessageAcceptance::Accept);
    }
    // std::get throws when the event holds another alternative, so a new kind of event needs its
    // own branch above this line.
    SearchEntry& entry = std::get<FileShared>(*parsed).entry;
    if (auto ok = check_id(entry.file_id); !ok) return drop_entry(msg, ok.error().message());
    if (auto ok = check_announced_title(entry.title, config_.max_title_bytes); !ok)
      return drop_entry(msg, ok.error().message());
    // An entry the index would refuse is refused here too, so it is never passed on.
    if (auto ok = check_index_entry(entry); !ok) return drop_entry(msg, ok.error().message());
    // A sound announcement is passed on even when this node has no room to index it.
    msg.validation.report(MessageAcceptance::Accept);
    // The entry is moved into the parameter even when the queue is full, so it must not be read
    // after this call. The verdict is already given: a full queue changes only the log.
    if (!index_.try_add(std::move(entry)))
      dropped_entry_log_.write(log::Level::warn, log::kEngine,
                               "[engine] file announcement dropped: " + std::to_string(config_.index_queue) +
                                   " announcements already wait for the index");
  }

  // A negative answer carries no data and a short reason; a positive one carries data.
  bool well_shaped(const ChunkResp& resp) const {
    if (!check_id(resp.chunk)) return false;
    // A missing reason is allowed and the limit is inclusive: with the default, 1024 bytes pass
    // and 1025 do not.
    if (!resp.ok) return !resp.data_b64 && (!resp.err || resp.err->size() <= config_.max_answer_error_bytes);
    // Only the presence of the field counts, so data of length zero passes.
    return resp.data_b64.has_value();
  }

  // ... and a positive one's data are the bytes of the chunk it names.
  bool well_formed(const ChunkResp& resp) const {
    // Besides being cheap, this check guarantees that data_b64 is set when a positive answer is
    // decoded below.
    if (!well_shaped(resp)) return false;
    if (!resp.ok) return true;
    auto bytes = base64::decode(*resp.data_b64);
    return bytes && blake3::digest_hex(*bytes) == resp.chunk;
  }

  boost::asio::awaitable<void> on_chunk_response(const PubsubMsg& msg) {
    auto parsed = wire_msg_from_json(libp2p::as_string(msg.data));
    const auto* resp = parsed ? std::get_if<ChunkResp>(&*parsed) : nullptr;
    if (!resp) {
      msg.validation.report(MessageAcceptance::Reject);
      co_return;
    }
    if (resp->to == own_peer_id_) {
      // It has arrived: nobody else needs it. One that breaks the answer's shape is judged as
      // it would be on its way to another node; the waiters check a positive one's bytes, and
      // keep a negative one's reason only escaped and cut.
      msg.validation.report(well_shaped(*resp) ? MessageAcceptance::Ignore : MessageAcceptance::Reject);
      // The pointer is copied out during the visit and awaited on afterwards: the state lock is
      // not held across the suspension, and the waiters stay alive while they are served.
      std::shared_ptr<ChunkWaiters> waiters;
      with_state_([&](const EngineStateView& state) { waiters = state.waiters; });
      if (waiters) co_await waiters->deliver(*resp);
      co_return;
    }
    const std::string key = request_key(resp->to, resp->chunk);
    // Checked before decoding and hashing, so a response without an open request costs neither.
    if (!open_requests_.contains(key, Clock::now())) {
      msg.validation.report(MessageAcceptance::Ignore);  // nobody asked, or already answered
      co_return;
    }
    if (!well_formed(*resp)) {
      msg.validation.report(MessageAcceptance::Reject);
      co_return;
    }
    // A negative answer leaves the request open, because another peer may still have the chunk.
    if (resp->ok) open_requests_.erase(key);
    msg.validation.report(MessageAcceptance::Accept);
  }

  std::string own_peer_id_;
  fs::path chunks_dir_;
  DhtClient client_;
  // Declared before index_, and so initialised first: it copies the constructor's argument, which
  // index_ then moves from.
  WithEngineState with_state_;
  GossipLoopConfig config_;
  ChunkRequestLimiter limiter_;
  RecentKeys open_requests_;
  FileIndexQueue index_;
  log::Throttle dropped_entry_log_;
};

}  // namespace

boost::asio::awaitable<void> gossip_receive_loop(std::string own_peer_id, std::filesystem::path chunks_dir,
                                                 DhtClient client, std::shared_ptr<PubsubChannel> messages,
                                                 WithEngineState with_state, GossipLoopConfig config) {
  // Returns before the receiver exists, so no indexing task is started either.
  if (!messages) co_return;
  GossipReceiver receiver(std::move(own_peer_id), std::move(chunks_dir), std::move(client), std::move(with_state),
                          config, co_await boost::asio::this_coro::executor);
  while (true) {
    auto [ec, msg] = co_await messages->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {  // the node's event loop has ended
      receiver.finish();
      co_return;
    }
    co_await receiver.handle(msg);
  }
}

}  // namespace vorsel
