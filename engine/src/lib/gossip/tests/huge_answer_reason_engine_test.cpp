// A whole engine and a hostile raw peer on 127.0.0.1: the peer answers every chunk request
// over gossip with a reason as long as a gossip message may be, full of line breaks and
// terminal escapes. The engine's download logs it, and returns it, only escaped and cut.
// (The download makes its five full gossip waits: about two and a half minutes.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/wire_messages.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/protocols/gossipsub/rpc_reader.hpp"
#include "libp2p/testing/raw_peer.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

namespace asio = boost::asio;
namespace gs = libp2p::gossipsub;
using namespace vorsel::testing;
using namespace std::chrono_literals;
using libp2p::test::RawPeer;

constexpr std::size_t kMaxRpc = 2 * 1024 * 1024;  // the node's limit for one gossip message

// A reason that fills a gossip message: a forged log line, a terminal escape, then filler.
std::string huge_reason() {
  std::string reason = "chunk not found\n[engine] forged line\x1b[2J";
  reason.resize(kMaxRpc - 4096, 'A');
  return reason;
}

// The hostile peer's side, touched only on its strand.
struct Hostile {
  explicit Hostile(gs::MessageAuthor a) : author(std::move(a)) {}
  libp2p::ByteStreamPtr out;  // our gossip stream to the engine
  gs::MessageAuthor author;
  std::string reason = huge_reason();
  std::uint64_t seqno = 0;
  std::atomic<int> answered{0};
};

asio::awaitable<void> answer_requests(libp2p::ByteStreamPtr in, std::shared_ptr<Hostile> h) {
  std::vector<std::string> protocols{std::string(gs::kProtocolV11)};
  if (!co_await libp2p::multistream::select_inbound(*in, protocols)) co_return;
  gs::RpcReader reader(*in, kMaxRpc);
  for (;;) {
    auto rpcs = co_await reader.read_batch();
    if (!rpcs) co_return;
    for (const auto& rpc : *rpcs)
      for (const auto& m : rpc.publish()) {
        if (m.topic() != kTopicChunkReq) continue;
        auto parsed = wire_msg_from_json(m.data());
        const auto* req = parsed ? std::get_if<ChunkReq>(&*parsed) : nullptr;
        if (!req) continue;
        const std::string answer = wire_msg_to_json(ChunkResp{req->from, req->chunk, false, std::nullopt, h->reason});
        gs::pb::RPC out;
        *out.add_publish() = *gs::build_signed_message(h->author, std::string(kTopicChunkResp),
                                                       libp2p::to_bytes(answer), ++h->seqno);
        if (co_await gs::write_rpc(*h->out, gs::encode_rpc(out), kMaxRpc)) ++h->answered;
      }
  }
}

// Every stream the engine opens is offered to the gossip reader; the others fail their
// negotiation and end.
asio::awaitable<void> accept_streams(std::shared_ptr<RawPeer> peer, std::shared_ptr<Hostile> h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await peer->session().accept_stream();
    if (!in) co_return;
    asio::co_spawn(ex, answer_requests(std::move(*in), h), asio::detached);
  }
}

TEST(HugeAnswerReason, IsLoggedAndReturnedOnlyEscapedAndCut) {
  CleanEnv env;
  LogCapture logs;
  TempDir dir, files;
  EngineHandle engine;
  EngineConfig c = local_config(dir.path());
  c.listen_port = free_port();
  c.download_gossip_wait_ms = 10'000;  // the download waits out each of its gossip attempts
  ASSERT_TRUE(engine.start_with_config(c));
  const std::string engine_id = *engine.stats().peer_id;

  // A file the engine knows by its manifest and holds no chunk of.
  const std::string bytes = random_bytes(1000, 51);
  Manifest m;
  m.file_id = blake3::digest_hex(bytes);
  m.title = "wanted";
  m.mime = "text/plain";
  m.original_size = bytes.size();
  m.chunks = {m.file_id};
  write_file(dir.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_pretty(m));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto strand = asio::make_strand(io);
  auto on_strand = [&](auto task) { return asio::co_spawn(strand, std::move(task), asio::use_future).get(); };
  auto key = libp2p::crypto::Ed25519Keypair::generate();
  auto hostile = std::make_shared<Hostile>(gs::MessageAuthor::from_ed25519(key));
  const auto addr =
      *libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(c.listen_port) + "/p2p/" + engine_id);
  auto peer = on_strand(RawPeer::connect(strand, addr, key));
  ASSERT_TRUE(peer) << peer.error().full();
  asio::co_spawn(strand, accept_streams(*peer, hostile), asio::detached);
  auto out = on_strand((*peer)->open(std::string(gs::kProtocolV11)));
  ASSERT_TRUE(out) << out.error().full();
  hostile->out = std::move(*out);
  gs::pb::RPC subscribe;
  auto* sub = subscribe.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id(std::string(kTopicChunkReq));
  ASSERT_TRUE(on_strand(gs::write_rpc(*hostile->out, gs::encode_rpc(subscribe), kMaxRpc)));

  const auto done = engine.download_to_path(m.file_id, (files.path() / "out.txt").string());
  ASSERT_FALSE(done);
  EXPECT_GT(hostile->answered.load(), 0) << "the peer never saw a chunk request";

  // The reason as the engine keeps it: control bytes written out, 256 bytes of it, its length.
  const std::string kept_start = "chunk not found\\n[engine] forged line\\x1b[2J";
  const std::string kept_end = "\xe2\x80\xa6(" + std::to_string(hostile->reason.size()) + " bytes)";
  bool reason_logged = false;
  for (const std::string& line : logs.lines()) {
    EXPECT_LE(line.size(), 2048u) << line.substr(0, 200);
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line.substr(0, 200);
    if (line.find("[download] chunk 1/1 gossipsub attempt ") == std::string::npos) continue;
    if (line.find(kept_start) == std::string::npos) continue;
    reason_logged = true;
    EXPECT_TRUE(line.ends_with(kept_end)) << line.substr(0, 200);
  }
  EXPECT_TRUE(reason_logged) << "no gossip attempt reported the peer's reason";
  // What the user is shown, and everything behind it.
  const std::string shown = done.error().full();
  EXPECT_LE(shown.size(), 2048u) << shown.substr(0, 200);
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown.substr(0, 200);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown.substr(0, 200);

  on_strand([&]() -> asio::awaitable<void> {
    hostile->out.reset();
    (*peer)->close();
    co_return;
  }());
  work.reset();
  io.stop();
  io_thread.join();
  if (HasFailure()) logs.dump();
}

}  // namespace
}  // namespace vorsel
