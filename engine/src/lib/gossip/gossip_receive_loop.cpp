#include "engine/src/lib/gossip/gossip_receive_loop.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/wire_messages.hpp"

namespace vorsel {
namespace {

namespace fs = std::filesystem;

ChunkResp answer_for(const ChunkReq& req, const fs::path& chunks_dir) {
  ChunkResp resp{req.from, req.chunk, false, std::nullopt, std::nullopt};
  if (!check_id(req.chunk)) {
    resp.err = "chunk not found";
    return resp;
  }
  const fs::path file = chunks_dir / (req.chunk + ".bin");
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

boost::asio::awaitable<void> on_chunk_request(const PubsubMsg& msg, const fs::path& chunks_dir, DhtClient& client) {
  auto parsed = wire_msg_from_json(libp2p::as_string(msg.data));
  if (!parsed) co_return;
  const auto* req = std::get_if<ChunkReq>(&*parsed);
  if (!req) co_return;
  // Answers go to `from`; one that is not the message's signed author would let anyone
  // point our answers at a third peer.
  if (!msg.source || *msg.source != req->from) co_return;

  const std::string text = wire_msg_to_json(answer_for(*req, chunks_dir));
  libp2p::Bytes payload(text.begin(), text.end());
  auto published = co_await client.pubsub_publish(std::string(kTopicChunkResp), std::move(payload));
  if (!published)
    log::warn(log::kEngine, "[transfer] failed to publish chunk resp to " + log::escape(req->from) + ": " +
                                published.error().message());
}

void on_file_event(const PubsubMsg& msg, const WithEngineState& with_state, const GossipLoopConfig& config) {
  auto parsed = network_event_from_json(libp2p::as_string(msg.data));
  if (!parsed) return;
  if (const auto* joined = std::get_if<PeerJoined>(&*parsed)) {
    log::info(log::kEngine, "peer joined: " + log::escape(joined->peer_id));
    return;
  }
  if (const auto* left = std::get_if<PeerLeft>(&*parsed)) {
    log::info(log::kEngine, "peer left: " + log::escape(left->peer_id));
    return;
  }
  const SearchEntry& entry = std::get<FileShared>(*parsed).entry;
  if (auto ok = check_id(entry.file_id); !ok) {
    log::warn(log::kEngine, "[engine] file announcement dropped: " + ok.error().message());
    return;
  }
  if (entry.title.size() > config.max_title_bytes) {
    log::warn(log::kEngine, "[engine] file announcement dropped: title of " + std::to_string(entry.title.size()) +
                                " bytes exceeds " + std::to_string(config.max_title_bytes));
    return;
  }
  with_state([&](const EngineStateView& state) {
    if (state.data_dir) (void)index_add(*state.data_dir / "index", entry);
  });
}

boost::asio::awaitable<void> on_chunk_response(const PubsubMsg& msg, const std::string& own_peer_id,
                                               const WithEngineState& with_state) {
  auto parsed = wire_msg_from_json(libp2p::as_string(msg.data));
  if (!parsed) co_return;
  const auto* resp = std::get_if<ChunkResp>(&*parsed);
  if (!resp || resp->to != own_peer_id) co_return;
  std::shared_ptr<ChunkWaiters> waiters;
  with_state([&](const EngineStateView& state) { waiters = state.waiters; });
  if (waiters) co_await waiters->deliver(*resp);
}

}  // namespace

boost::asio::awaitable<void> gossip_receive_loop(std::string own_peer_id, std::filesystem::path chunks_dir,
                                                 DhtClient client, std::shared_ptr<PubsubChannel> messages,
                                                 WithEngineState with_state, GossipLoopConfig config) {
  if (!messages) co_return;
  while (true) {
    auto [ec, msg] = co_await messages->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the node's event loop has ended
    if (msg.topic == kTopicChunkReq) {
      co_await on_chunk_request(msg, chunks_dir, client);
    } else if (msg.topic == kTopicFiles) {
      on_file_event(msg, with_state, config);
    } else if (msg.topic == kTopicChunkResp) {
      co_await on_chunk_response(msg, own_peer_id, with_state);
    }
  }
}

}  // namespace vorsel
