// The chunk protocol against js-libp2p over loopback: a js peer asks our chunk member for a
// full chunk from a real chunks folder, and our member asks a js handler, found and not found.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/chunk_protocol/chunk_serving.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "tests/interop/event_queue.hpp"
#include "tests/interop/js_peer.hpp"

namespace interop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rr = libp2p::request_response;
namespace swarm = libp2p::swarm;
using libp2p::Bytes;
using libp2p::Errc;
using libp2p::PeerId;
using libp2p::Result;
using libp2p::fail;
using vorsel::ChunkEvent;
using vorsel::ChunkInboundRequest;
using vorsel::ChunkRequest;
using vorsel::ChunkResponse;
using vorsel::ChunkResponseReceived;

// 256 KiB, the size both tests use for a full chunk; as hex in the js peer's JSON it becomes
// 524288 characters.
constexpr size_t kChunkSize = 262144;

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one generator output.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Two lowercase digits per byte, high half first: 0x5a gives '5' from 0x5a >> 4 and 'a' from 0x5a
// & 15.
std::string to_hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

// A swarm whose only member is the node's chunk member, serving `chunks_dir`, run by a
// thread of its own; calls block until the swarm has answered.
class ChunkNode {
 public:
  explicit ChunkNode(fs::path chunks_dir) : chunks_dir_(std::move(chunks_dir)), chunk_(vorsel::create_chunk_behaviour()) {
    // chunk_ is shared with the swarm, so request() and pump() can go on calling the member
    // directly after it has been handed over.
    swarm_ = std::make_unique<swarm::Swarm>(ioc_.get_executor(), libp2p::crypto::Ed25519Keypair::generate(),
                                            std::vector<swarm::NetworkBehaviourPtr>{chunk_});
    // The pump is queued before the thread starts, so run() finds work at once; with nothing
    // queued it would return and the node would stay dead.
    asio::co_spawn(swarm_->executor(), pump(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ChunkNode() {
    // The order matters: the thread must have left run() before the swarm is destroyed, since the
    // pump uses swarm_ and events_ on that thread.
    ioc_.stop();
    thread_.join();
    events_.close();
    swarm_.reset();
  }

  PeerId peer_id() const { return swarm_->local_peer_id(); }

  // Listens on 127.0.0.1 at a free port; the address with /p2p/<our id>.
  Result<libp2p::Multiaddr> listen() {
    auto listened = on_strand([&] { return swarm_->listen_on(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); });
    if (!listened) return fail(std::move(listened).error());
    // Port 0 lets the system choose, so the real port is known only from this event and not from
    // listen_on's result.
    auto ev = events_.take([](const swarm::SwarmEvent& e) { return std::holds_alternative<swarm::NewListenAddr>(e); },
                           kCppWait);
    if (!ev) return fail(Errc::timeout, "no listen address");
    auto text = std::get<swarm::NewListenAddr>(*ev).address.to_string() + "/p2p/" + peer_id().to_string();
    return libp2p::Multiaddr::parse(text);
  }

  // One request to `peer` at `addr`: its answer, or the failure's debug text.
  std::expected<ChunkResponse, std::string> request(const PeerId& peer, const libp2p::Multiaddr& addr,
                                                    std::string chunk_id) {
    // The address is added in the same strand step and before the request, so the member knows
    // where to reach a peer it has no connection to. The returned id ties the later event to this
    // call.
    auto id = on_strand([&] {
      chunk_->add_address(peer, addr);
      return chunk_->send_request(peer, ChunkRequest{std::move(chunk_id)});
    });
    // This text remains if neither outcome arrives within kCppWait; the result of take is not
    // looked at.
    std::expected<ChunkResponse, std::string> outcome = std::unexpected("no outcome");
    events_.take(
        [&](const swarm::SwarmEvent& e) {
          auto* ev = chunk_event(e);
          // The response is copied out inside the predicate. Events of other members give a null
          // ev, and answers to other requests fail the id test, so both are passed over.
          if (auto* r = ev ? std::get_if<ChunkResponseReceived>(ev) : nullptr; r && r->request_id == id) {
            outcome = r->response;
            return true;
          }
          if (auto* f = ev ? std::get_if<rr::OutboundFailureEvent>(ev) : nullptr; f && f->request_id == id) {
            outcome = std::unexpected(f->error.debug());
            return true;
          }
          return false;
        },
        kCppWait);
    return outcome;
  }

  // Waits until our member reports an answer sent (true) or an inbound failure (false).
  std::optional<bool> inbound_outcome() {
    // Stays empty when neither event comes in time, which lets the caller tell a timeout from a
    // reported failure.
    std::optional<bool> sent;
    events_.take(
        [&](const swarm::SwarmEvent& e) {
          auto* ev = chunk_event(e);
          if (ev && std::holds_alternative<rr::ResponseSentEvent>(*ev)) sent = true;
          if (ev && std::holds_alternative<rr::InboundFailureEvent>(*ev)) sent = false;
          return sent.has_value();
        },
        kCppWait);
    return sent;
  }

 private:
  static constexpr std::chrono::seconds kCppWait{60};  // safety net only

  static const ChunkEvent* chunk_event(const swarm::SwarmEvent& e) {
    auto* b = std::get_if<swarm::BehaviourEvent>(&e);
    // The pointer form of any_cast gives null for another type instead of throwing. The result
    // points into `e` and must not outlive it.
    return b ? std::any_cast<ChunkEvent>(&b->event) : nullptr;
  }

  // Inbound requests are answered on the swarm's strand, as the node's event loop does.
  libp2p::awaitable<void> pump() {
    for (;;) {
      auto ev = co_await swarm_->next_event();
      if (auto* b = std::get_if<swarm::BehaviourEvent>(&ev)) {
        if (auto* ce = std::any_cast<ChunkEvent>(&b->event)) {
          // This has to happen before the push below: `r` points into `ev`, which is moved away
          // there.
          if (auto* r = std::get_if<ChunkInboundRequest>(ce)) vorsel::answer_chunk_request(*chunk_, *r, chunks_dir_);
        }
      }
      events_.push(std::move(ev));
    }
  }

  // Runs `f` on the swarm's executor and blocks for its result, so the swarm is touched by one
  // thread only. `f` can be captured by reference because get() returns only after it has run.
  // Calling this from the node's own thread would deadlock, as that thread would wait for itself.
  template <class F>
  auto on_strand(F f) -> decltype(f()) {
    using R = decltype(f());
    return asio::co_spawn(
               swarm_->executor(), [&f]() -> libp2p::awaitable<R> { co_return f(); }, asio::use_future)
        .get();
  }

  fs::path chunks_dir_;
  // Declared before swarm_, whose executor comes from it, so that it is built earlier and
  // destroyed later.
  asio::io_context ioc_;
  vorsel::ChunkBehaviourPtr chunk_;
  std::unique_ptr<swarm::Swarm> swarm_;
  EventQueue<swarm::SwarmEvent> events_;
  std::thread thread_;
};

// Gives each test a fresh chunks folder, a node serving it and a js peer process. Chunk files can
// be written after SetUp, because the folder is handed to answer_chunk_request anew for every
// inbound request.
class ChunkInterop : public testing::Test {
 protected:
  void SetUp() override {
    // A missing js peer fails the test rather than skipping it, and GTEST_FAIL leaves SetUp before
    // anything is created.
    if (auto why = js_peer_unavailable()) GTEST_FAIL() << *why;
    // The pid and a random number keep test processes that run at the same time out of each
    // other's folders.
    chunks_ = fs::temp_directory_path() /
              ("chunk-interop-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(chunks_);
    node_ = std::make_unique<ChunkNode>(chunks_);
    auto js = JsPeer::start();
    ASSERT_TRUE(js) << js.error().full();
    js_ = std::move(*js);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so js_ may be null here. After a failure the peer
    // is killed instead of being stopped in the normal way.
    if (js_) HasFailure() ? js_->kill() : js_->stop();
    // The node goes before its folder, so no request is being served from files that are just
    // being removed. The error_code overload reports a failed removal without throwing.
    node_.reset();
    std::error_code ec;
    fs::remove_all(chunks_, ec);
  }

  fs::path chunks_;
  std::unique_ptr<ChunkNode> node_;
  std::unique_ptr<JsPeer> js_;
};

TEST_F(ChunkInterop, JsPeerFetchesAFullChunkFromOurChunksFolder) {
  const std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
  const Bytes chunk = random_bytes(kChunkSize, 7);
  {
    // The enclosing block closes the stream, so the whole chunk has been flushed to the file
    // before the js peer asks for it.
    std::ofstream f(chunks_ / (id + ".bin"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  }
  auto addr = node_->listen();
  ASSERT_TRUE(addr) << addr.error().full();
  auto dialed = js_->call("dial", {{"addr", addr->to_string()}});
  ASSERT_TRUE(dialed.value("ok", false)) << dialed.dump();

  auto got = js_->call("chunk-request", {{"peer", node_->peer_id().to_string()}, {"chunk_id", id}});
  ASSERT_TRUE(got.value("ok", false)) << got.dump().substr(0, 500);
  EXPECT_TRUE(got.value("found", false));
  EXPECT_TRUE(got["error"].is_null());
  auto data = got.value("data", std::string{});
  EXPECT_EQ(data.size(), 2 * kChunkSize);
  // Compared inside EXPECT_TRUE so that a mismatch prints this short message and not two strings
  // of half a million characters.
  EXPECT_TRUE(data == to_hex(chunk)) << "the chunk's bytes changed on the way";
  EXPECT_EQ(node_->inbound_outcome(), std::optional<bool>(true));

  // An id we do not hold is answered, not dropped.
  auto absent = js_->call("chunk-request", {{"peer", node_->peer_id().to_string()}, {"chunk_id", std::string(64, 'a')}});
  ASSERT_TRUE(absent.value("ok", false)) << absent.dump();
  // The fallbacks here and below are chosen to fail: a missing "found" reads as true and a missing
  // "data" as "?", so the reply must really carry these fields.
  EXPECT_FALSE(absent.value("found", true));
  EXPECT_EQ(absent.value("data", std::string("?")), "");
  EXPECT_EQ(absent.value("error", std::string{}), "chunk not found");
}

TEST_F(ChunkInterop, OurMemberGetsJsAnswersUnchanged) {
  const std::string id = "ffeeddccbbaa99887766554433221100a1b2c3d4e5f60718293a4b5c6d7e8f90";
  const Bytes chunk = random_bytes(kChunkSize, 11);
  // The chunk crosses to the js process as hex and comes back over the protocol as raw bytes, so
  // the comparison below covers the js encoder and our decoder.
  auto served = js_->call("chunk-serve", {{"chunk_id", id}, {"data", to_hex(chunk)}});
  ASSERT_TRUE(served.value("ok", false)) << served.dump();
  auto js_id = PeerId::from_string(js_->peer_id());
  ASSERT_TRUE(js_id);
  auto js_addr = libp2p::Multiaddr::parse(js_->tcp_addr());
  ASSERT_TRUE(js_addr);

  auto found = node_->request(*js_id, *js_addr, id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->found);
  EXPECT_FALSE(found->error.has_value());
  EXPECT_TRUE(found->data == chunk) << "the chunk's bytes changed on the way (" << found->data.size() << " bytes)";

  // An id the js handler was not given. The outer result must still hold a value, since "not
  // found" is a proper answer and not a failed request.
  auto absent = node_->request(*js_id, *js_addr, std::string(64, 'b'));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, (ChunkResponse{false, {}, std::string("chunk not found")}));
}

}  // namespace
}  // namespace interop
