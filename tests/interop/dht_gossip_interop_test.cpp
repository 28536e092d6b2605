// Kademlia, gossipsub and request-response between our stack and js-libp2p peers, over real
// loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libp2p/protocols/gossipsub/message.hpp"
#include "tests/interop/cpp_node.hpp"
#include "tests/interop/js_peer.hpp"

namespace interop {
namespace {

using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;

// CppNode takes topics as std::string, so calls to it wrap this view; the JSON arguments for js
// take it as it is.
constexpr std::string_view kTopic = "interop-topic";

// One generator, seeded once per process, serves all calls, so repeated calls yield fresh bytes.
// It has no lock: call it from the test thread only. n = 0 gives an empty buffer.
Bytes random_bytes(size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex, high nibble first: 0x0a becomes "0a", and empty input gives "". Tests compare
// this text directly with what js returns, so the case and the two digits per byte matter.
std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

// A raw key of the kind applications use ("manifest:..."), unique per run.
Bytes record_key(std::string_view prefix) { return text_bytes(std::string(prefix) + ":" + hex(random_bytes(8))); }

// A binary CIDv0 (a sha2-256 multihash): js stores providers only for keys that decode as a CID.
Bytes cid_key() {
  // Multihash prefix: the code for sha2-256, then the digest length, 0x20 = 32. The digest below
  // must stay 32 bytes long, 34 with the prefix. It is random, so each call gives a new key.
  Bytes key{0x12, 0x20};
  auto digest = random_bytes(32);
  key.insert(key.end(), digest.begin(), digest.end());
  return key;
}

bool contains_peer(const std::vector<PeerId>& peers, const PeerId& p) { return std::ranges::find(peers, p) != peers.end(); }

// Each element is converted to a string before comparing, so `list` must hold strings only.
bool contains_text(const json& list, const std::string& s) {
  return std::ranges::any_of(list, [&](const json& v) { return v.get<std::string>() == s; });
}

// Owns the nodes and peers a test starts. Helpers with ASSERT_ inside return only from themselves
// on failure, so tests wrap them in ASSERT_NO_FATAL_FAILURE to stop there too.
class DhtGossipInterop : public testing::Test {
 protected:
  void SetUp() override {
    // A missing js setup fails the test instead of skipping it, and the fatal failure here keeps
    // the test body from running.
    if (auto why = js_peer_unavailable()) GTEST_FAIL() << *why;
  }

  void TearDown() override {
    // HasFailure() also counts non-fatal failures and those raised in helpers.
    for (auto& p : js_peers_) HasFailure() ? p->kill() : p->stop();
  }

  // A C++ node listening on 127.0.0.1, so identify announces an address peers can use.
  CppNode& start_cpp() {
    // Held by unique_ptr, so the returned reference stays valid when a later start_cpp() makes the
    // vector grow.
    cpp_.push_back(std::make_unique<CppNode>());
    auto addr = cpp_.back()->listen();
    EXPECT_TRUE(addr) << addr.error().full();
    // to_addr pairs the two vectors by index, so an address is pushed right after its node.
    if (addr) cpp_addrs_.push_back(*addr);
    return *cpp_.back();
  }

  // Returns null after recording a non-fatal failure, since a function with a return value cannot
  // use ASSERT_; callers must check. js_peers_ keeps ownership, and the pointer stays valid while
  // more peers are added.
  JsPeer* start_js(JsPeerOptions options) {
    auto peer = JsPeer::start(std::move(options));
    if (!peer) {
      ADD_FAILURE() << peer.error().full();
      return nullptr;
    }
    js_peers_.push_back(std::move(*peer));
    return js_peers_.back().get();
  }

  static PeerId id_of(const JsPeer& js) { return *PeerId::from_string(js.peer_id()); }

  // `from` dials `to`'s listen address.
  static void connect(CppNode& from, const JsPeer& to) {
    auto addr = Multiaddr::parse(to.addrs().at(0));
    ASSERT_TRUE(addr) << addr.error().full();
    auto peer = from.dial(*addr);
    ASSERT_TRUE(peer) << peer.error().full();
  }
  static void connect(JsPeer& from, const JsPeer& to) {
    auto r = from.call("dial", {{"addr", to.addrs().at(0)}});
    ASSERT_TRUE(r["ok"]) << r.dump();
  }
  void connect(CppNode& from, CppNode& to) {
    auto addr = to_addr(to);
    auto peer = from.dial(addr);
    ASSERT_TRUE(peer) << peer.error().full();
  }

  // Both routing tables hold the other (js pings a new contact before it adds it).
  static void wait_routable(CppNode& cpp, JsPeer& js) {
    // Queries start from the routing table, and either side may be the one that asks, so a
    // connection alone is not enough.
    auto ours = cpp.wait_routable(id_of(js));
    ASSERT_TRUE(ours) << ours.error().full();
    auto theirs = js.call("dht-wait-peer", {{"peer", cpp.peer_id().to_string()}});
    ASSERT_TRUE(theirs["ok"]) << theirs.dump();
  }

  // Both subscribe to kTopic and `js` has `cpp` in its mesh, so it forwards to it.
  static void join_topic(CppNode& cpp, JsPeer& js) {
    // This only waits: both sides must have subscribed and been connected before the call.
    auto r = js.call("wait-subscriber", {{"topic", kTopic}, {"peer", cpp.peer_id().to_string()}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    auto s = cpp.wait_subscribed(id_of(js), std::string(kTopic));
    ASSERT_TRUE(s) << s.error().full();
  }

  // Finds the node by identity, not by peer id. A node this fixture did not start yields an empty
  // address.
  Multiaddr to_addr(const CppNode& n) const {
    for (size_t i = 0; i < cpp_.size(); ++i)
      if (cpp_[i].get() == &n) return cpp_addrs_.at(i);
    return {};
  }

  // Members are destroyed in reverse order, so the js peers go before the C++ nodes.
  std::vector<std::unique_ptr<CppNode>> cpp_;
  std::vector<Multiaddr> cpp_addrs_;
  std::vector<std::unique_ptr<JsPeer>> js_peers_;
};

// ---- records: one C++ node and one js node; the writer stores at the other, and the
// reader finds the value in its own store and in the writer's answer to GET_VALUE.

struct RecordCase {
  // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  bool cpp_writes;
  size_t value_bytes;
};

// gtest finds this by argument lookup; without it a failing case would be shown as the raw bytes
// of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class RecordInterop : public DhtGossipInterop, public testing::WithParamInterface<RecordCase> {};

TEST_P(RecordInterop, ValueReachesTheOtherStackAndReadsBack) {
  CppNode& cpp = start_cpp();
  JsPeer* js = start_js({.dht = true});
  ASSERT_NE(js, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *js));
  ASSERT_NO_FATAL_FAILURE(wait_routable(cpp, *js));

  const Bytes key = record_key("manifest");
  const Bytes value = random_bytes(GetParam().value_bytes);
  if (GetParam().cpp_writes) {
    // Quorum 1, as js is the only other node that can hold the record.
    auto put = cpp.put_record(key, value, 1);
    ASSERT_TRUE(put) << put.error().full();

    auto got = js->call("dht-get", {{"key", hex(key)}});
    // The dump is cut because a value of 60'000 bytes alone takes 120'000 hex digits.
    ASSERT_TRUE(got["ok"]) << got.dump().substr(0, 1000);
    bool from_cpp = false, from_js = false;
    // js reports its own copy and ours as separate entries, in no assumed order, so the flags are
    // collected over the whole list. An empty list leaves both false and fails below.
    for (const auto& v : got["values"]) {
      EXPECT_EQ(v["value"], hex(value));
      from_cpp |= v["from"] == cpp.peer_id().to_string();
      from_js |= v["from"] == js->peer_id();
    }
    EXPECT_TRUE(from_js) << "js did not keep the record it was sent";
    EXPECT_TRUE(from_cpp) << "our answer to GET_VALUE did not reach js";
  } else {
    auto put = js->call("dht-put", {{"key", hex(key)}, {"value", hex(value)}});
    ASSERT_TRUE(put["ok"]) << put.dump();

    auto got = cpp.get_record(key);
    ASSERT_TRUE(got) << got.error().full();
    // The local copy can only have come from js's put, since this node never wrote the key. The
    // ASSERT must precede the dereference.
    ASSERT_TRUE(got->local) << "we did not keep the record js sent";
    EXPECT_EQ(*got->local, value);
    // Exactly one answer is expected, as js is the only peer to ask; the size check also guards
    // the index below.
    ASSERT_EQ(got->network.size(), 1u) << "js's answer to GET_VALUE carried no record";
    EXPECT_EQ(got->network[0].first, id_of(*js));
    EXPECT_EQ(got->network[0].second, value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interop, RecordInterop,
    testing::Values(RecordCase{"CppPutsJsGets", true, 32}, RecordCase{"JsPutsCppGets", false, 32},
                    // Far above 16 KiB, near the largest value the store accepts.
                    RecordCase{"CppPutsJsGetsLargeValue", true, 60'000},
                    RecordCase{"JsPutsCppGetsLargeValue", false, 60'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhtGossipInterop, MissingKeyEndsWithoutRecordOnBothStacks) {
  CppNode& cpp = start_cpp();
  JsPeer* js = start_js({.dht = true});
  ASSERT_NE(js, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *js));
  ASSERT_NO_FATAL_FAILURE(wait_routable(cpp, *js));

  // The key holds 8 random bytes, so neither store can already have it.
  const Bytes key = record_key("manifest");
  auto ours = cpp.get_record(key);
  ASSERT_TRUE(ours) << ours.error().full();
  EXPECT_FALSE(ours->local);
  EXPECT_TRUE(ours->network.empty());

  auto theirs = js->call("dht-get", {{"key", hex(key)}});
  // js may end the lookup in two ways, and both pass: success with no values, or an error whose
  // name contains "NotFound". An error without a name falls back to "" and fails.
  if (theirs["ok"]) EXPECT_TRUE(theirs["values"].empty()) << theirs.dump();
  else EXPECT_NE(theirs.value("name", std::string{}).find("NotFound"), std::string::npos) << theirs.dump();
}

// ---- FIND_NODE: the asker knows only its neighbour, which knows the target.

TEST_F(DhtGossipInterop, CppFindsPeerThroughJs) {
  CppNode& cpp = start_cpp();
  JsPeer* middle = start_js({.dht = true});
  JsPeer* target = start_js({.dht = true});
  ASSERT_TRUE(middle && target);
  ASSERT_NO_FATAL_FAILURE(connect(*target, *middle));
  // The middle must list the target before we ask, or its answer could not name it.
  auto known = middle->call("dht-wait-peer", {{"peer", target->peer_id()}});
  ASSERT_TRUE(known["ok"]) << known.dump();
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *middle));
  ASSERT_NO_FATAL_FAILURE(wait_routable(cpp, *middle));

  // The search key is the target's own id, the closest possible match. This node was never given
  // the target's address, so it can learn of it only from the middle.
  auto peers = cpp.closest_peers(id_of(*target).bytes());
  ASSERT_TRUE(peers) << peers.error().full();
  EXPECT_TRUE(contains_peer(*peers, id_of(*target))) << peers->size() << " peers, target missing";
  EXPECT_TRUE(contains_peer(*peers, id_of(*middle)));
}

TEST_F(DhtGossipInterop, JsFindsPeerThroughCpp) {
  CppNode& middle = start_cpp();
  CppNode& target = start_cpp();
  ASSERT_NO_FATAL_FAILURE(connect(target, middle));
  // Same order as in the test above: the middle learns the target first, and js, which is
  // connected only to the middle, asks afterwards.
  auto known = middle.wait_routable(target.peer_id());
  ASSERT_TRUE(known) << known.error().full();
  JsPeer* js = start_js({.dht = true});
  ASSERT_NE(js, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(middle, *js));
  ASSERT_NO_FATAL_FAILURE(wait_routable(middle, *js));

  auto r = js->call("dht-closest", {{"key", hex(target.peer_id().bytes())}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_TRUE(contains_text(r["peers"], target.peer_id().to_string())) << r.dump();
}

// ---- providers for a CID key, announced by one stack and found by the other.

class ProviderInterop : public DhtGossipInterop, public testing::WithParamInterface<bool> {};

// The parameter says who announces: true for the C++ node, false for js. The other side then
// searches for the same key.
TEST_P(ProviderInterop, ProviderIsFoundByTheOtherStack) {
  const bool cpp_provides = GetParam();
  CppNode& cpp = start_cpp();
  JsPeer* js = start_js({.dht = true});
  ASSERT_NE(js, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *js));
  ASSERT_NO_FATAL_FAILURE(wait_routable(cpp, *js));

  const Bytes key = cid_key();
  if (cpp_provides) {
    auto started = cpp.start_providing(key);
    ASSERT_TRUE(started) << started.error().full();
    // Passes once our id is in the list, whether js took it from its own store or from our answer.
    auto r = js->call("dht-providers", {{"key", hex(key)}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_TRUE(contains_text(r["providers"], cpp.peer_id().to_string())) << r.dump();
  } else {
    auto r = js->call("dht-provide", {{"key", hex(key)}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    auto found = cpp.providers(key);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_TRUE(contains_peer(*found, id_of(*js)));
  }
}

// Bool() runs false and true, named JsProvides and CppProvides.
INSTANTIATE_TEST_SUITE_P(Interop, ProviderInterop, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "CppProvides" : "JsProvides"); });

// ---- gossip

TEST_F(DhtGossipInterop, GossipBothWaysWithAgreeingIds) {
  CppNode& cpp = start_cpp();
  JsPeer* js = start_js({.gossip = true});
  ASSERT_NE(js, nullptr);
  // Both sides subscribe before they connect; join_topic then waits until each knows of the other,
  // so that the first publish has somewhere to go.
  cpp.subscribe(std::string(kTopic));
  ASSERT_TRUE(js->call("subscribe", {{"topic", kTopic}})["ok"]);
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *js));
  ASSERT_NO_FATAL_FAILURE(join_topic(cpp, *js));

  const Bytes ours = text_bytes("from C++");
  auto id = cpp.publish(std::string(kTopic), ours);
  ASSERT_TRUE(id) << id.error().full();
  // Matches on the payload, which js reports as hex, so other gossip events are passed over.
  auto got = js->wait_event("gossip", [&](const json& e) { return e["data"] == hex(ours); });
  ASSERT_TRUE(got) << "js never received our message";
  EXPECT_EQ((*got)["topic"], kTopic);
  EXPECT_EQ((*got)["from"], cpp.peer_id().to_string());
  // Both stacks must derive the same id for one message, or duplicates could not be recognised
  // across them.
  EXPECT_EQ((*got)["msg_id"], *id);

  // 100 KiB is 102'400 bytes, or 204'800 hex digits in the command, hence the shortened dumps
  // below.
  const Bytes theirs = random_bytes(100 * 1024);
  auto sent = js->call("publish", {{"topic", kTopic}, {"data", hex(theirs)}});
  ASSERT_TRUE(sent["ok"]) << sent.dump().substr(0, 1000);
  EXPECT_TRUE(contains_text(sent["recipients"], cpp.peer_id().to_string())) << sent.dump().substr(0, 1000);
  auto msg = cpp.next_message(std::string(kTopic));
  ASSERT_TRUE(msg) << "we never received js's message";
  EXPECT_EQ(msg->message.data, theirs);
  // Both fields are optional and are dereferenced below, so a message without author or sequence
  // number must stop the test here.
  ASSERT_TRUE(msg->message.source && msg->message.sequence_number);
  EXPECT_EQ(*msg->message.source, id_of(*js));
  // The id is computed anew from js's peer id and the sequence number, which checks what our node
  // derived for a message it did not write.
  EXPECT_EQ(msg->message_id, libp2p::gossipsub::message_id(id_of(*js), *msg->message.sequence_number));
}

// C++ → js → C++ with no link between the C++ nodes: the receiver names the first node as
// author and the js node as the neighbour it came through.
TEST_F(DhtGossipInterop, GossipThroughJsKeepsItsAuthor) {
  CppNode& author = start_cpp();
  CppNode& receiver = start_cpp();
  JsPeer* js = start_js({.gossip = true});
  ASSERT_NE(js, nullptr);
  ASSERT_TRUE(js->call("subscribe", {{"topic", kTopic}})["ok"]);
  author.subscribe(std::string(kTopic));
  receiver.subscribe(std::string(kTopic));
  ASSERT_NO_FATAL_FAILURE(connect(author, *js));
  ASSERT_NO_FATAL_FAILURE(connect(receiver, *js));
  ASSERT_NO_FATAL_FAILURE(join_topic(author, *js));
  ASSERT_NO_FATAL_FAILURE(join_topic(receiver, *js));
  // With a limit of 0 this looks only at events already queued. A direct link to the author would
  // let the message arrive without js, and the test would prove nothing about relaying.
  ASSERT_FALSE(receiver.wait_event(
      [&](const libp2p::swarm::SwarmEvent& e) {
        auto* c = std::get_if<libp2p::swarm::ConnectionEstablished>(&e);
        return c && c->peer == author.peer_id();
      },
      std::chrono::milliseconds(0)));

  const Bytes data = text_bytes("relayed by js");
  auto id = author.publish(std::string(kTopic), data);
  ASSERT_TRUE(id) << id.error().full();
  auto msg = receiver.next_message(std::string(kTopic));
  ASSERT_TRUE(msg) << "the message never came through js";
  EXPECT_EQ(msg->message.data, data);
  // `source` is optional and compared as such: an empty one equals no peer id, so it fails without
  // a dereference.
  EXPECT_EQ(msg->message.source, author.peer_id());
  EXPECT_EQ(msg->propagation_source, id_of(*js));
  EXPECT_EQ(msg->message_id, *id);
}

// ---- request-response: our bytes codec against a js handler that reads to the end of
// our writing and answers "js:" + the request.

TEST_F(DhtGossipInterop, RequestsAnsweredByJsHandler) {
  CppNode& cpp = start_cpp();
  // Default options are enough: requests need neither the DHT nor gossip, so no wait follows the
  // connect.
  JsPeer* js = start_js({});
  ASSERT_NE(js, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(cpp, *js));

  // An empty body must still get a reply, just "js:". The largest is 307'200 bytes, with a reply
  // of 307'203.
  for (size_t size : {size_t{0}, size_t{11}, size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const Bytes body = random_bytes(size);
    auto reply = cpp.request(id_of(*js), body);
    ASSERT_TRUE(reply) << reply.error().full();
    Bytes expected = text_bytes("js:");
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(*reply, expected);
  }
}

}  // namespace
}  // namespace interop
