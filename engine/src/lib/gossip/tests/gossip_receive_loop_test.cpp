// The gossip receive loop on real store files, fed through the node's message queue, with a
// real DhtClient whose publishes a fake node records.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/gossip/gossip_receive_loop.hpp"
#include "engine/src/lib/gossip/tests/fake_node.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/tests/log_sink.hpp"
#include "engine/src/lib/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vorsel;
using namespace std::chrono_literals;

namespace {

// The id the loop is started with. Responses whose `to` equals it are delivered here; kPeer plays
// a remote node.
const std::string kSelfId = "12D3KooWMe";
const std::string kPeer = "12D3KooWPeer";

// `from` is the requester written inside the JSON; the signed author is given separately to msg(),
// so a test can make the two differ.
std::string req(const std::string& from, const std::string& chunk) { return wire_msg_to_json(ChunkReq{from, chunk}); }

// Runs the real receive loop on a temporary store. A test queues messages, lets the io_context run
// dry and then looks at what was published, logged and indexed.
class LoopTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeNode node;
  test::LogSink logs;
  std::shared_ptr<ChunkWaiters> waiters = std::make_shared<ChunkWaiters>();
  // Counts visits to the engine state, which shows whether a message got as far as needing it.
  int state_visits = 0;
  // Plays the engine's state record: it calls the visitor at once with a view that names the
  // temporary directory and this fixture's waiters. A test that replaces it must do so before
  // start_loop, which copies it.
  WithEngineState with_state = [this](const EngineStateVisitor& visit) {
    ++state_visits;
    visit(EngineStateView{true, dir.path(), kSelfId, 100, waiters});
  };

  // Copied when the loop starts, so changes have to be made before that.
  GossipLoopConfig config;

  fs::path chunks() const { return dir.path() / "chunks"; }

  void start_loop() {
    boost::asio::co_spawn(node.io, gossip_receive_loop(kSelfId, chunks(), node.client, node.messages, with_state, config),
                          [](std::exception_ptr e) {
                            // Carries an exception from the loop out through io.run(), so it fails
                            // the test.
                            if (e) std::rethrow_exception(e);
                          });
  }
  // Feeds the messages and a last one on a topic the loop ignores. The loop handles messages
  // one at a time, awaiting each publish; once it has taken the last one, all earlier ones are
  // done, and closing both queues lets io.run() return.
  void run_with(std::vector<PubsubMsg> msgs) {
    msgs.push_back(msg(std::nullopt, "test-end", ""));
    // The messages are queued before the loop runs, so they have to fit the fake node's channel of
    // 256: at most 255 from the test and the end marker.
    for (const auto& m : msgs) ASSERT_TRUE(node.messages->try_send(boost::system::error_code{}, m));
    start_loop();
    boost::asio::co_spawn(node.io, drain(&node), boost::asio::detached);
    node.io.run();
  }
  static boost::asio::awaitable<void> drain(test::FakeNode* n) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Sleeping on a timer hands the io_context back between checks, so the loop can run there and
    // empty the queue.
    while (n->messages->ready()) {
      t.expires_after(1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // Closing the message queue makes the loop call finish(), and the indexing task works off what
    // still waits before it ends. That is why a test can read the index as soon as run_with
    // returns.
    n->shut();
  }
  // Builds a message without a validation report of its own; tests that look at verdicts use
  // judged().
  static PubsubMsg msg(std::optional<std::string> source, std::string_view topic, const std::string& data) {
    return PubsubMsg{std::move(source), std::string(topic), libp2p::Bytes(data.begin(), data.end())};
  }
  // Usable only where chunk responses are the sole thing published: another topic fails the test,
  // and so does text that cannot be parsed.
  std::vector<WireMsg> answers() const {
    std::vector<WireMsg> out;
    for (const auto& p : node.published) {
      EXPECT_EQ(p.topic, "vorsel-chunk-resp");
      out.push_back(wire_msg_from_json(p.data).value());
    }
    return out;
  }
};

}  // namespace

TEST_F(LoopTest, AnswersChunkRequestsFromTheStore) {
  const std::string data = "stored chunk bytes";
  const std::string id = blake3::digest_hex(data);
  // Stored under its own digest, the name that answer_for builds from the requested id.
  test::write_text(chunks() / (id + ".bin"), data);
  fs::create_directories(chunks() / (std::string(64, 'd') + ".bin"));  // a folder where a chunk should be
  const std::string absent(64, 'a');
  const std::string other_absent(64, 'e');
  // Two ids that must be refused for different reasons: this one has 63 characters, one too few,
  // while the next has the full 64 (62 + 2) but contains a slash.
  const std::string short_id(63, 'a');
  const std::string slash = std::string(62, 'a') + "/x";

  run_with({
      msg(kPeer, kTopicChunkReq, req(kPeer, id)),
      msg(kPeer, kTopicChunkReq, req(kPeer, absent)),
      msg(kPeer, kTopicChunkReq, req(kPeer, short_id)),
      msg(kPeer, kTopicChunkReq, req(kPeer, slash)),
      msg(kPeer, kTopicChunkReq, req(kPeer, std::string(64, 'd'))),
      // keys in another order, "t" last, an unknown key (another chunk: a repeat is not answered)
      msg(kPeer, kTopicChunkReq, R"({"chunk":")" + other_absent + R"(","x":1,"from":")" + kPeer + R"(","t":"req"})"),
  });
  const auto got = answers();
  // One answer per request, in the order of the requests, because the loop awaits each publish
  // before it reads on.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], WireMsg(ChunkResp{kPeer, id, true, base64::encode(libp2p::as_bytes(data)), std::nullopt}));
  EXPECT_EQ(got[1], WireMsg(ChunkResp{kPeer, absent, false, std::nullopt, "chunk not found"}));
  // A malformed id gets the same reason as a well-formed one that is not in the store.
  EXPECT_EQ(got[2], WireMsg(ChunkResp{kPeer, short_id, false, std::nullopt, "chunk not found"}));
  EXPECT_EQ(got[3], WireMsg(ChunkResp{kPeer, slash, false, std::nullopt, "chunk not found"}));
  const auto& dir_answer = std::get<ChunkResp>(got[4]);
  EXPECT_FALSE(dir_answer.ok);
  // stat succeeds on a folder, so this answer comes from the failed read; 21 is EISDIR on Linux.
  EXPECT_EQ(dir_answer.err, "read failed: Is a directory (os error 21)");
  EXPECT_EQ(got[5], WireMsg(ChunkResp{kPeer, other_absent, false, std::nullopt, "chunk not found"}));
  // Also compared as text, because the unused data field has to be written as null and not left
  // out.
  EXPECT_EQ(node.published[1].data,
            R"({"t":"resp","to":")" + kPeer + R"(","chunk":")" + absent +
                R"(","ok":false,"data_b64":null,"err":"chunk not found"})");
}

TEST_F(LoopTest, DropsForgedUnreadableAndForeignMessages) {
  const std::string id(64, 'a');
  // The last two messages hold a valid request from its true author, so only their topic keeps
  // them from being answered.
  run_with({
      msg("12D3KooWOther", kTopicChunkReq, req(kPeer, id)),         // from is not the author
      msg(std::nullopt, kTopicChunkReq, req(kPeer, id)),            // no author at all
      msg(kPeer, kTopicChunkReq, R"({"from":")" + kPeer + R"(","chunk":"x"})"),  // no "t"
      msg(kPeer, kTopicChunkReq, wire_msg_to_json(ChunkResp{kPeer, id, false, {}, {}})),
      msg(kPeer, kTopicChunkReq, "not json"),
      msg(kPeer, kTopicStats, req(kPeer, id)),
      msg(kPeer, "other-topic", req(kPeer, id)),
  });
  // A refused message causes neither a publish nor a log line, so peers cannot fill the log with
  // such messages.
  EXPECT_TRUE(node.published.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(LoopTest, FailedAnswerPublishIsLogged) {
  // The fake node still records the publish but replies with this error. The loop has to log it
  // and read on to the end marker, or run_with would not return normally.
  node.publish_error = "NoPeersSubscribedToTopic";
  run_with({msg(kPeer, kTopicChunkReq, req(kPeer, std::string(64, 'a')))});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::warn);
  EXPECT_EQ(logs.records()[0].message, "[transfer] failed to publish chunk resp to " + kPeer + ": NoPeersSubscribedToTopic");
}

TEST_F(LoopTest, FileAnnouncementsAreCheckedAndIndexed) {
  const SearchEntry good{std::string(64, 'a'), "Summer Trip", "video/mp4", 10};
  // Looks like a path and has 9 characters; the length check on the id refuses it before a file
  // name is built.
  const SearchEntry bad_id{"../../etc", "Evil", "text/plain", 1};
  // One byte over the limit of 1024.
  const SearchEntry long_title{std::string(64, 'b'), std::string(1025, 'x'), "text/plain", 1};
  const SearchEntry long_mime{std::string(64, 'c'), "Long Mime", "video/" + std::string(250, 'm'), 1};
  const SearchEntry control_mime{std::string(64, 'd'), "Control Mime", "text/plain\r\nx: y", 1};
  run_with({
      msg(kPeer, kTopicFiles, network_event_to_json(FileShared{good})),
      msg(kPeer, kTopicFiles, network_event_to_json(FileShared{bad_id})),
      msg(kPeer, kTopicFiles, network_event_to_json(FileShared{long_title})),
      msg(kPeer, kTopicFiles, network_event_to_json(PeerJoined{"P1"})),
      msg(kPeer, kTopicFiles, network_event_to_json(PeerLeft{"P2"})),
      msg(kPeer, kTopicFiles, R"({"peerjoined":{"peer_id":"P3"}})"),
      msg(kPeer, kTopicFiles, network_event_to_json(PeerJoined{"P4\n[engine] forged"})),
  });
  // The index keeps one file per title word, in lower case, so "Summer Trip" is found under both
  // "summer" and "trip".
  auto list = search_entries_from_json(test::read_text(dir.path() / "index/kw_trip.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector{good});
  // The whole folder is listed to show that the refused entries created no files. The names are
  // sorted because a directory iterator promises no order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "index")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kw_summer.json", "kw_trip.json"}));
  // The indexing task reads the state once per entry, and only the good entry reached it. Refused
  // entries and peer events are handled without the state.
  EXPECT_EQ(state_visits, 1);

  std::vector<std::string> lines;
  for (const auto& r : logs.records()) lines.push_back(r.message);
  // Seven messages leave five lines: the indexed entry logs nothing, and the event keyed
  // "peerjoined" cannot be read and is rejected silently.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[engine] file announcement dropped: invalid id length: expected 64, got 9");
  EXPECT_EQ(lines[1], "[engine] file announcement dropped: title of 1025 bytes exceeds 1024");
  EXPECT_EQ(lines[2], "peer joined: P1");
  EXPECT_EQ(lines[3], "peer left: P2");
  EXPECT_EQ(lines[4].find('\n'), std::string::npos);  // peer text cannot forge a log line
}

TEST_F(LoopTest, FileAnnouncementWithoutDataDirectoryIsIgnored) {
  // The default view names no data directory, so the indexing task has nowhere to write and drops
  // the entry.
  with_state = [](const EngineStateVisitor& visit) { visit(EngineStateView{}); };
  run_with({msg(kPeer, kTopicFiles, network_event_to_json(FileShared{{std::string(64, 'a'), "x", "m", 1}}))});
  EXPECT_FALSE(fs::exists(dir.path() / "index"));
}

namespace {

// Stores the result before it shuts the node, so `out` is filled by the time io.run() returns. The
// shutdown also ends the receive loop.
boost::asio::awaitable<void> fetch_then_close(std::shared_ptr<ChunkWaiters> w, test::FakeNode* node,
                                              std::string chunk, std::chrono::milliseconds wait,
                                              std::optional<Result<libp2p::Bytes>>* out) {
  *out = co_await w->fetch_over_gossip(node->client, kSelfId, chunk, wait);
  node->shut();
}

}  // namespace

// The whole road: a fetch publishes a request, peers answer on the response topic, the loop
// delivers the answer addressed to this node.
TEST_F(LoopTest, DeliversAnswersAddressedToThisNode) {
  const std::string data = "remote chunk";
  const std::string id = blake3::digest_hex(data);
  // `expected` is looked for inside the received bytes or the error text, so a single word such as
  // "timeout" is enough to recognise an outcome.
  struct Case {
    const char* name;
    std::vector<ChunkResp> answers;
    std::string expected;
  } cases[] = {
      {"positive", {ChunkResp{kSelfId, id, true, base64::encode(libp2p::as_bytes(data)), {}}}, data},
      {"negative then positive",
       {ChunkResp{kSelfId, id, false, {}, "chunk not found"}, ChunkResp{kSelfId, id, true, base64::encode(libp2p::as_bytes(data)), {}}},
       data},
      {"addressed elsewhere", {ChunkResp{kPeer, id, true, base64::encode(libp2p::as_bytes(data)), {}}}, "timeout"},
      {"negative only", {ChunkResp{kSelfId, id, false, {}, std::nullopt}}, "unknown"},
  };
  for (const auto& c : cases) {
    // Each case needs its own node, since the fetch of the case before has closed the queues.
    test::FakeNode fresh;
    auto w = std::make_shared<ChunkWaiters>();
    // The state view and the fetch below share the same waiters; this is the only link by which an
    // answer taken by the loop reaches the fetch.
    WithEngineState state = [w](const EngineStateVisitor& visit) { visit(EngineStateView{true, {}, kSelfId, 0, w}); };
    fresh.on_publish = [&](const test::Published& p) {
      // Only a chunk request is answered; a publish on another topic must not set off a round of
      // answers.
      if (p.topic != kTopicChunkReq) return;
      // The answers enter through the message queue, so it is the loop and not the test that
      // delivers them, in the order listed.
      for (const auto& a : c.answers) fresh.receive(kPeer, kTopicChunkResp, wire_msg_to_json(a));
    };
    boost::asio::co_spawn(fresh.io, gossip_receive_loop(kSelfId, chunks(), fresh.client, fresh.messages, state),
                          boost::asio::detached);
    std::optional<Result<libp2p::Bytes>> got;
    // The two cases with a good answer end as soon as it arrives; the other two use up the 300 ms.
    // An answer for kPeer is ignored because the loop has seen no request from kPeer, so that
    // fetch times out.
    boost::asio::co_spawn(fresh.io, fetch_then_close(w, &fresh, id, 300ms, &got), boost::asio::detached);
    fresh.io.run();
    ASSERT_TRUE(got) << c.name;
    const std::string seen = *got ? std::string(libp2p::as_string(**got)) : (*got).error().message();
    EXPECT_NE(seen.find(c.expected), std::string::npos) << c.name << ": " << seen;
  }
}

// A peer that answers with a reason of 2 MiB (lines and terminal escapes in it) reaches the
// fetch, and so its log lines and the error the user sees, only escaped and cut.
TEST_F(LoopTest, APeersHugeReasonIsKeptEscapedAndCut) {
  const std::string id = blake3::digest_hex(std::string("wanted"));
  std::string reason;
  while (reason.size() < 2 * 1024 * 1024) reason += "chunk not found\n[engine] forged line \x1b[31m";
  // Cut to exactly 2097152 bytes, the size that the end of the error text has to state.
  reason.resize(2 * 1024 * 1024);
  auto w = std::make_shared<ChunkWaiters>();
  WithEngineState state = [w](const EngineStateVisitor& visit) { visit(EngineStateView{true, {}, kSelfId, 0, w}); };
  // The reason is far over max_answer_error_bytes, so the loop's verdict is Reject, yet an answer
  // addressed to this node is still handed to the waiters. The test covers what they make of it.
  node.on_publish = [&](const test::Published& p) {
    if (p.topic == kTopicChunkReq)
      node.receive(kPeer, kTopicChunkResp, wire_msg_to_json(ChunkResp{kSelfId, id, false, {}, reason}));
  };
  boost::asio::co_spawn(node.io, gossip_receive_loop(kSelfId, chunks(), node.client, node.messages, state),
                        boost::asio::detached);
  std::optional<Result<libp2p::Bytes>> got;
  // A negative answer does not end the wait, so the error comes back only after the full 3 s.
  boost::asio::co_spawn(node.io, fetch_then_close(w, &node, id, 3s, &got), boost::asio::detached);
  node.io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  const std::string seen = got->error().message();
  EXPECT_TRUE(seen.starts_with("chunk not found\\n[engine] forged line \\x1b[31m")) << seen.substr(0, 100);
  EXPECT_TRUE(seen.ends_with("\xe2\x80\xa6(2097152 bytes)"))
      << seen.substr(seen.size() - std::min<size_t>(seen.size(), 40));
  // Escaping makes a byte longer, for example ESC into the four characters \x1b, hence the factor
  // 4. The 32 leaves room for the ending that states the size, which takes 18 bytes here.
  EXPECT_LE(seen.size(), 4 * log::kMaxPeerTextBytes + 32);
  // No raw line break or escape byte may survive, or the text could start a new log line or steer
  // a terminal.
  EXPECT_EQ(seen.find_first_of("\n\r\x1b"), std::string::npos);
}

namespace {

using libp2p::gossipsub::MessageAcceptance;
using libp2p::gossipsub::ValidationReport;

// A message whose verdict lands in `verdicts[slot]`.
PubsubMsg judged(std::optional<std::string> source, std::string_view topic, const std::string& data,
                 std::vector<std::optional<MessageAcceptance>>& verdicts) {
  // The report remembers an index and not a pointer, because the vector may move its elements when
  // later messages are added.
  const size_t slot = verdicts.size();
  // Starts empty: a handler that gives no verdict leaves nullopt, which equals none of the
  // expected values.
  verdicts.emplace_back();
  PubsubMsg m{std::move(source), std::string(topic), libp2p::Bytes(data.begin(), data.end()), {}};
  // Holds `verdicts` by reference, so the vector must outlive the message and its copies.
  m.validation = ValidationReport([&verdicts, slot](MessageAcceptance a) { verdicts[slot] = a; });
  return m;
}

}  // namespace

// What the loop lets gossip pass on: only what it would act on itself, and chunk answers
// only while someone's request for them, seen here, is open.
TEST_F(LoopTest, VerdictsDecideWhatIsPassedOn) {
  const std::string data = "wanted bytes";
  const std::string id = blake3::digest_hex(data);
  // The chunk of a second request, which stays open after the one for `id` has been answered.
  const std::string other_id = blake3::digest_hex(std::string("other"));
  const std::string b64 = base64::encode(libp2p::as_bytes(data));
  const SearchEntry good{std::string(64, 'a'), "Summer Trip", "video/mp4", 10};
  const SearchEntry long_title{std::string(64, 'b'), std::string(1025, 'x'), "text/plain", 1};
  // This entry and the next pass the id and title checks and are refused by check_index_entry: one
  // has a mime of 256 bytes (6 + 250), the other a line break in it.
  const SearchEntry long_mime{std::string(64, 'c'), "Long Mime", "video/" + std::string(250, 'm'), 1};
  const SearchEntry control_mime{std::string(64, 'd'), "Control Mime", "text/plain\r\nx: y", 1};
  using A = MessageAcceptance;
  // Declared before the cases and messages whose reports write into it, so it is destroyed after
  // them.
  std::vector<std::optional<A>> verdicts;
  struct Case {
    PubsubMsg msg;
    std::optional<A> expected;
    const char* name;
  };
  // The order of the cases is part of the test: they run one after another against the same
  // limiter and the same open requests.
  std::vector<Case> cases;
  auto add = [&](std::optional<std::string> src, std::string_view topic, const std::string& d, A expected,
                 const char* name) { cases.push_back({judged(std::move(src), topic, d, verdicts), expected, name}); };
  // No request has been seen yet, so even the right bytes are ignored. It is not rejected, since
  // the answer itself is sound.
  add(kPeer, kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, true, b64, {}}), A::Ignore, "answer nobody asked for");
  // Opens the request of kPeer for `id`, on which the answers further down depend.
  add(kPeer, kTopicChunkReq, req(kPeer, id), A::Accept, "request");
  add(kPeer, kTopicChunkReq, req(kPeer, other_id), A::Accept, "second request");
  // The limiter refuses the repeat, but the request opened above stays open, or the answers below
  // would be ignored.
  add(kPeer, kTopicChunkReq, req(kPeer, id), A::Ignore, "repeated request");
  add("12D3KooWOther", kTopicChunkReq, req(kPeer, id), A::Reject, "forged request");
  add(kPeer, kTopicChunkReq, "not json", A::Reject, "unreadable request");
  // The data decodes well but its digest is not `id`. The Reject leaves the request open for a
  // better answer.
  add("12D3KooWC", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, true, base64::encode(libp2p::as_bytes(std::string("lies"))), {}}),
      A::Reject, "answer with wrong bytes");
  add("12D3KooWC", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, false, {}, std::string(2000, 'e')}), A::Reject,
      "negative answer with a huge reason");
  // Passed on without closing the request, so the good answer that follows is still accepted.
  add("12D3KooWC", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, false, {}, "chunk not found"}), A::Accept,
      "negative answer");
  // The first good answer erases the key; the same answer from another peer is then ignored.
  add("12D3KooWC", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, true, b64, {}}), A::Accept, "good answer");
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, id, true, b64, {}}), A::Ignore,
      "answer after the request was answered");
  // The request for other_id is still open, and a negative answer need not give a reason.
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kPeer, other_id, false, {}, {}}), A::Accept,
      "negative answer without reason");
  // For answers addressed to this node the open requests are not consulted: a sound one is
  // ignored, so it travels no further, and only a wrong shape is rejected.
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kSelfId, id, true, b64, {}}), A::Ignore, "answer for this node");
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kSelfId, id, false, {}, std::string(2000, 'e')}), A::Reject,
      "negative answer for this node with a huge reason");
  // The short reason would be fine; it is the data on a negative answer that breaks the shape.
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kSelfId, id, false, b64, "chunk not found"}), A::Reject,
      "negative answer for this node with data");
  add("12D3KooWD", kTopicChunkResp, wire_msg_to_json(ChunkResp{kSelfId, id, false, {}, "chunk not found"}), A::Ignore,
      "negative answer for this node");
  add(kPeer, kTopicChunkResp, "{}", A::Reject, "unreadable answer");
  add(kPeer, kTopicFiles, network_event_to_json(FileShared{good}), A::Accept, "announcement");
  add(kPeer, kTopicFiles, network_event_to_json(FileShared{long_title}), A::Reject, "announcement with a long title");
  add(kPeer, kTopicFiles, network_event_to_json(FileShared{long_mime}), A::Reject, "announcement with a long mime");
  add(kPeer, kTopicFiles, network_event_to_json(FileShared{control_mime}), A::Reject,
      "announcement with a control byte in its mime");
  add(kPeer, kTopicFiles, network_event_to_json(PeerJoined{"P1"}), A::Accept, "peer joined");
  add(kPeer, kTopicFiles, "[]", A::Reject, "unreadable event");
  // The loop does not handle this topic and accepts the message without reading it.
  add(kPeer, kTopicStats, "{}", A::Accept, "stats");
  std::vector<PubsubMsg> msgs;
  // Moves only the messages out; the expected verdicts and names stay behind for the comparison.
  for (auto& c : cases) msgs.push_back(std::move(c.msg));
  run_with(std::move(msgs));
  // The indexes agree because `add` appends one verdict slot and one case at a time.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(verdicts[i], cases[i].expected) << cases[i].name;
  // The two answers belong to the requests for `id` and other_id.
  EXPECT_EQ(node.published.size(), 2u) << "the repeated request is not answered again";
}

// However many requests come, each requester gets one answer per chunk per window and no
// more than its rate allows; other requesters are not held back by it.
TEST_F(LoopTest, ChunkRequestFloodIsAnsweredOncePerWindowAndWithinARate) {
  // Four answers at once, then one per 1000 s, so the allowance does not refill noticeably while
  // the test runs.
  config.chunk_requests.burst = 4;
  config.chunk_requests.answers_per_second = 0.001;
  std::vector<PubsubMsg> msgs;
  // Only the first of these 200 is answered; the repeats must not use up the burst.
  for (int i = 0; i < 200; ++i) msgs.push_back(msg(kPeer, kTopicChunkReq, req(kPeer, std::string(64, 'a'))));
  // Asks for the same chunk under its own name and is answered, since limits are kept per
  // requester.
  msgs.push_back(msg("12D3KooWOther", kTopicChunkReq, req("12D3KooWOther", std::string(64, 'a'))));
  // Seven further chunks for the first peer. Its burst of 4 has paid for "a", so "b", "c" and "d"
  // are answered and "e" to "h" are not.
  for (char c : std::string("bcdefgh")) msgs.push_back(msg(kPeer, kTopicChunkReq, req(kPeer, std::string(64, c))));
  run_with(std::move(msgs));
  std::vector<std::string> answered;
  for (const auto& a : answers()) answered.push_back(std::get<ChunkResp>(a).to + " " + std::get<ChunkResp>(a).chunk.substr(0, 1));
  EXPECT_EQ(answered, (std::vector<std::string>{kPeer + " a", "12D3KooWOther a", kPeer + " b", kPeer + " c", kPeer + " d"}));
}

// A peer repeating bad announcements gets a few WARN lines, then one now and then, each
// saying how many were left out.
TEST_F(LoopTest, DroppedAnnouncementWarningsAreRateLimited) {
  // Long enough that no further line becomes due during the test, so exactly the burst is written.
  config.dropped_entry_log.interval = std::chrono::hours(1);
  std::vector<PubsubMsg> msgs;
  for (int i = 0; i < 100; ++i)
    msgs.push_back(msg(kPeer, kTopicFiles,
                       network_event_to_json(FileShared{{std::string(64, 'b'), std::string(2000, 'x'), "t", 1}})));
  run_with(std::move(msgs));
  ASSERT_EQ(logs.records().size(), config.dropped_entry_log.burst);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message, "[engine] file announcement dropped: title of 2000 bytes exceeds 1024");

  // A second throttle, driven with explicit times, shows the summary without waiting: it allows 2
  // lines and then one per 10 s.
  log::Throttle throttle({2, std::chrono::seconds(10)});
  const auto t0 = log::Throttle::Clock::now();
  // Of six lines at the same moment, two are written and four are held back and counted.
  for (int i = 0; i < 6; ++i) throttle.write(log::Level::warn, log::kEngine, "again", t0);
  // At 11 s the interval has passed, so this line is written and reports the four. Together with
  // the two above that makes the 3 extra records.
  throttle.write(log::Level::warn, log::kEngine, "again", t0 + std::chrono::seconds(11));
  ASSERT_EQ(logs.records().size(), config.dropped_entry_log.burst + 3);
  EXPECT_EQ(logs.records().back().message, "again (4 similar line(s) suppressed)");
}

// Indexing runs beside the loop: while an announcement waits for the index (here: for the
// state lock), the loop still answers chunk requests.
TEST_F(LoopTest, IndexingDoesNotHoldUpTheLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  with_state = [this, released](const EngineStateVisitor& visit) {
    // Holds the indexing task as a busy state lock would. The 20 s bound ends the wait if the
    // release never comes, and it is longer than the 10 s the test grants the answer, so a loop
    // stuck behind the index cannot pass.
    released.wait_for(std::chrono::seconds(20));
    visit(EngineStateView{true, dir.path(), kSelfId, 100, waiters});
  };
  std::promise<void> answered;
  bool once = false;
  node.on_publish = [&](const test::Published&) {
    // set_value throws when called twice, so only the first publish sets the promise.
    if (!std::exchange(once, true)) answered.set_value();
  };
  const SearchEntry entry{std::string(64, 'a'), "Summer Trip", "video/mp4", 10};
  // The announcement goes first, so the indexing task already has work when the chunk request is
  // read.
  node.receive(kPeer, kTopicFiles, network_event_to_json(FileShared{entry}));
  node.receive(kPeer, kTopicChunkReq, req(kPeer, std::string(64, 'c')));
  start_loop();
  // Two threads are needed: one is blocked inside with_state while the other runs the loop. With a
  // single thread the blocked task would stop the whole io_context.
  std::thread a([&] { node.io.run(); }), b([&] { node.io.run(); });
  const bool in_time = answered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Has to come before the joins, because the thread inside with_state is waiting for it.
  release.set_value();
  // Posted so that the queues are closed on an io thread, where the loop uses them, and not from
  // the test's own thread.
  boost::asio::post(node.io, [&] { node.shut(); });
  a.join();
  b.join();
  EXPECT_TRUE(in_time) << "the chunk request waited for the index";
  // Checked after the joins: by then the released task has written the entry, which shows that it
  // was delayed and not lost.
  EXPECT_TRUE(fs::exists(dir.path() / "index/kw_trip.json"));
}
