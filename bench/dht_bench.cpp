// Figures for Kademlia and gossipsub in a loopback network: median and 95th-percentile
// latency of put (quorum 11), get and get-providers, and gossip messages per second
// delivered to every subscriber for 1 KiB and 256 KiB messages; then the same for a
// js-libp2p network (tests/interop/js/dht_network.mjs) in the same run. It prints; it
// never fails on slow figures.
//
//   dht_bench [--nodes N] [--ops N] [--js-nodes N] [--no-js]

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/kad/kad_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace {

namespace asio = boost::asio;
namespace kad = libp2p::kad;
namespace gossipsub = libp2p::gossipsub;
namespace swarm = libp2p::swarm;
using libp2p::Bytes;
using libp2p::PeerId;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// These three are positions in the behaviour list that add_node() gives the Swarm, and collect()
// sorts events by them. If the list is reordered without them, the any_cast in collect() yields
// null and the events vanish without an error.
constexpr size_t kKadMember = 0;
constexpr size_t kIdentifyMember = 1;
constexpr size_t kGossipMember = 2;
constexpr size_t kQuorum = 11;
constexpr size_t kValueBytes = 256;
constexpr size_t kSmallMessage = 1024;
constexpr size_t kLargeMessage = 256 * 1024;
// Both counts are also passed to the js network, so the two stacks publish the same number of
// messages.
constexpr size_t kSmallCount = 150;
constexpr size_t kLargeCount = 10;
constexpr std::string_view kTopic = "bench-topic";
// Safety nets: a stuck network ends the run instead of hanging it.
constexpr auto kSettleLimit = std::chrono::seconds(60);
// The limit holds for one query. A query that reaches it comes back from time_query() with ok
// false and an end time of about 30 s.
constexpr auto kQueryLimit = std::chrono::seconds(30);
constexpr auto kGossipLimit = std::chrono::seconds(60);

struct Options {
  size_t nodes = 25;
  size_t ops = 15;
  // A js network of 25 nodes in one node process takes minutes to settle and its gossip
  // meshes do not all form; the js figures come from a smaller one, as the output says.
  size_t js_nodes = 12;
  bool js = true;
  bool gossip_only = false;  // skips the DHT operations (a quicker run when only gossip matters)
};

struct Summary {
  double median = 0, p95 = 0;
  size_t count = 0;
};

// Takes the samples by value because it sorts them. No samples give zeros with a count of 0.
Summary summarize(std::vector<double> v) {
  Summary s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Nearest rank, with no interpolation: of 15 samples the median is ceil(7.5) = 8, index 7, and
  // the 95th percentile ceil(14.25) = 15, index 14, which is the slowest one. The min keeps the
  // index inside the vector.
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1)]; };
  s.median = at(0.5);
  s.p95 = at(0.95);
  return s;
}

// The swarm is given the same three behaviours that are kept here under their own types, so the
// bench can call them directly while the swarm drives them. `reports` grows over the whole run and
// is not cleared between queries, so readers must match on the query id.
struct Node {
  std::shared_ptr<kad::Behaviour> kad;
  std::shared_ptr<libp2p::identify::Behaviour> identify;
  std::shared_ptr<gossipsub::GossipsubBehaviour> gossip;
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<libp2p::Multiaddr> listen_addrs;
  std::vector<kad::OutboundQueryProgressed> reports;
  size_t delivered = 0;  // gossip messages on kTopic
};

// All nodes in one io_context, run by this thread in short slices; events are looked at
// between slices, so nothing needs a lock.
class Network {
 public:
  explicit Network(size_t n) {
    for (size_t i = 0; i < n; ++i) add_node();
  }
  // The nodes go first, while io_ still exists; the loop then runs for 200 ms so that handlers
  // they left behind can finish. restart() is there because a stopped io_context would return from
  // run_for() at once.
  ~Network() {
    nodes_.clear();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
  }

  Node& node(size_t i) { return *nodes_.at(i); }
  size_t size() const { return nodes_.size(); }

  // Events are collected before `done` is asked, so the predicate sees the state after the last
  // slice, and it is asked before the deadline is checked, so a result that arrived in the final
  // slice still counts. Time moves in slices of about 1 ms, which is also the resolution of the
  // query figures.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      collect();
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(1));
    }
  }

  // Everyone knows the first node, then every node bootstraps through it.
  bool settle() {
    auto& boot = node(0);
    // at(0) relies on add_node() having waited for the listen address.
    for (size_t i = 1; i < size(); ++i) node(i).kad->add_address(boot.swarm->local_peer_id(), boot.listen_addrs.at(0));
    // Bootstrapping waits until the first node's table holds all the others, 24 entries for 25
    // nodes; a lookup through a half-filled table could miss peers. collect() feeds the table from
    // the identify events while this waits.
    if (!run_until([&] { return boot.kad->routing_table().size() >= size() - 1; }, kSettleLimit)) return false;
    std::vector<std::pair<size_t, kad::QueryId>> runs;
    // A node whose bootstrap() gives no query id is left out of the wait below; the others must
    // all finish within one common limit.
    for (size_t i = 0; i < size(); ++i)
      if (auto q = node(i).kad->bootstrap()) runs.emplace_back(i, *q);
    return run_until([&] {
      return std::all_of(runs.begin(), runs.end(), [&](auto& r) { return finished(node(r.first), r.second); });
    }, kSettleLimit);
  }

  static bool finished(const Node& n, kad::QueryId q) {
    return std::any_of(n.reports.begin(), n.reports.end(), [&](auto& r) { return r.id == q && r.step.last; });
  }

  // Milliseconds to the first report that `hit` accepts (if any) and to the query's end.
  struct Timing {
    std::optional<double> first;
    double end = 0;
    bool ok = true;
  };
  // The caller reads `start` before it issues the query, so issuing it is part of the time. `seen`
  // starts at 0 and passes over the reports of earlier queries by id; after that each new report
  // is looked at once, however many slices the query takes. Both times are taken when a report is
  // read here, not when the behaviour made it.
  Timing time_query(Node& n, kad::QueryId q, Clock::time_point start,
                    const std::function<bool(const kad::OutboundQueryProgressed&)>& hit) {
    Timing t;
    size_t seen = 0;
    bool done = run_until([&] {
      for (; seen < n.reports.size(); ++seen) {
        const auto& r = n.reports[seen];
        if (r.id != q) continue;
        if (!t.first && hit(r)) t.first = Ms(Clock::now() - start).count();
        if (r.step.last) return true;
      }
      return false;
    }, kQueryLimit);
    t.end = Ms(Clock::now() - start).count();
    t.ok = done;
    return t;
  }

 private:
  void add_node() {
    auto key = libp2p::crypto::Ed25519Keypair::generate();
    const auto id = PeerId::from_public_key(key.public_key());
    auto n = std::make_unique<Node>();
    kad::KademliaConfig kc;
    // Server mode is set outright, so that every node answers queries and can be kept in the
    // others' routing tables without first having to prove it is reachable.
    kc.mode = kad::Mode::server;
    n->kad = std::make_shared<kad::Behaviour>(io_.get_executor(), id, kc);
    n->identify = std::make_shared<libp2p::identify::Behaviour>(key.public_key());
    // The list reaches the other nodes through identify, where collect() hands it to their
    // on_peer_protocols().
    n->identify->set_local_protocols({std::string(kad::kProtocolId), std::string(gossipsub::kProtocolV11),
                                      std::string(gossipsub::kProtocolV10)});
    n->gossip = std::make_shared<gossipsub::GossipsubBehaviour>(gossipsub::GossipsubConfig{},
                                                               gossipsub::MessageAuthor::from_ed25519(key));
    // The order of this list must stay that of kKadMember, kIdentifyMember and kGossipMember.
    n->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), key,
                                              std::vector<swarm::NetworkBehaviourPtr>{n->kad, n->identify, n->gossip});
    // Port 0 lets the system choose a free port, so any number of nodes can listen on one address;
    // the port chosen comes back as a NewListenAddr event.
    if (auto l = n->swarm->listen_on(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); !l) {
      std::cerr << "listen: " << l.error().full() << "\n";
      std::exit(1);
    }
    // The reference stays good after the move because the Node itself is on the heap and only its
    // pointer changes hands. The node must be in nodes_ before the wait, since collect() visits no
    // others and would never fill its listen_addrs.
    auto& ref = *n;
    nodes_.push_back(std::move(n));
    run_until([&] { return !ref.listen_addrs.empty(); }, std::chrono::seconds(10));
  }

  // Drains every swarm's queue and turns events into plain fields of Node, which the run_until()
  // predicates then read. The pointer forms of any_cast and get_if give null for another type, so
  // events the bench has no use for are dropped.
  void collect() {
    for (auto& n : nodes_) {
      while (auto e = n->swarm->try_next_event()) {
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) n->listen_addrs.push_back(l->address);
        auto* b = std::get_if<swarm::BehaviourEvent>(&*e);
        if (!b) continue;
        if (b->member == kKadMember) {
          auto* k = std::any_cast<kad::Event>(&b->event);
          if (auto* p = k ? std::get_if<kad::OutboundQueryProgressed>(k) : nullptr) n->reports.push_back(*p);
        } else if (b->member == kIdentifyMember) {
          auto* ev = std::any_cast<libp2p::identify::Event>(&b->event);
          if (auto* r = ev ? std::get_if<libp2p::identify::Received>(ev) : nullptr) {
            // Addresses learned by identify are given to Kademlia by hand here; the two behaviours
            // are not otherwise joined in this bench. Without it settle() could not count on the
            // first node's table filling.
            for (const auto& a : r->info.listen_addrs) n->kad->add_address(r->peer, a);
            n->kad->on_peer_protocols(r->peer, r->info.protocols);
          }
        } else if (b->member == kGossipMember) {
          auto* g = std::any_cast<gossipsub::GossipsubEvent>(&b->event);
          auto* m = g ? std::get_if<gossipsub::MessageEvent>(g) : nullptr;
          if (m && m->message.topic == kTopic) ++n->delivered;
        }
      }
    }
  }

  asio::io_context io_;
  // Keeps io_ from stopping when no handler is pending. Without it run_for() would return at once
  // after the first idle moment, and run_until() would spin without doing any work until its
  // deadline.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Node>> nodes_;
};

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Draws again until the index differs from `not_this`; an empty optional equals no index, so the
// first draw is taken. With `not_this` given, n must be at least 2 or the loop never ends, which
// parse_options() sees to.
size_t pick(std::mt19937_64& rng, size_t n, std::optional<size_t> not_this = std::nullopt) {
  for (;;) {
    size_t i = std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    if (i != not_this) return i;
  }
}

// The sample counts may differ between the summaries: a get that finds no record adds to get_end
// but not to get_first, and likewise for providers. The notes stay empty unless gossip fell short.
struct Figures {
  size_t nodes = 0;
  Summary put, get_first, get_end, providers_first, providers_end;
  size_t put_failures = 0;
  double small_rate = 0, large_rate = 0;
  std::string small_note, large_note;
};

// Messages per second that reached every subscriber: all published at once by one node.
double gossip_rate(Network& net, std::mt19937_64& rng, size_t count, size_t bytes, std::string& note) {
  // Node 0 publishes and is left out of the count, here and in the totals. The reset keeps the
  // small messages' deliveries out of the large messages' figure.
  for (size_t i = 1; i < net.size(); ++i) net.node(i).delivered = 0;
  const auto start = Clock::now();
  size_t refused = 0;
  for (size_t i = 0; i < count; ++i)
    if (!net.node(0).gossip->publish(std::string(kTopic), random_bytes(rng, bytes))) ++refused;
  // Refused messages are not waited for: 150 published to 25 nodes with none refused make 150 * 24
  // = 3600 deliveries.
  const size_t want = (count - refused) * (net.size() - 1);
  auto total = [&] {
    size_t d = 0;
    for (size_t i = 1; i < net.size(); ++i) d += net.node(i).delivered;
    return d;
  };
  net.run_until([&] { return total() >= want; }, kGossipLimit);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t got = total();
  if (refused || got < want)
    note = " (" + std::to_string(refused) + " refused, " + std::to_string(got) + " of " + std::to_string(want) +
           " deliveries)";
  // Deliveries are averaged over the subscribers, so 3600 deliveries to 24 of them in 0.5 s give
  // 300 messages per second. When some are missing, the time includes the wait up to the limit and
  // the note tells how many arrived.
  return static_cast<double>(got) / static_cast<double>(net.size() - 1) / seconds;
}

std::optional<Figures> bench_cpp(const Options& o) {
  std::mt19937_64 rng(std::random_device{}());
  Network net(o.nodes);
  if (!net.settle()) {
    std::printf("  C++ network did not settle\n");
    return std::nullopt;
  }
  Figures f;
  f.nodes = o.nodes;
  std::vector<double> put, get_first, get_end, prov_first, prov_end;
  std::vector<std::pair<size_t, Bytes>> keys;
  // With gossip_only no put is made, so `keys` stays empty and the get loop below has nothing to
  // do either; the summaries then show 0 samples.
  for (size_t i = 0; i < (o.gossip_only ? 0 : o.ops); ++i) {
    size_t writer = pick(rng, net.size());
    // The index and a random number make the key new in every round, so no put overwrites an
    // earlier record.
    std::string text = "bench:" + std::to_string(i) + ":" + std::to_string(rng());
    Bytes key(text.begin(), text.end());
    auto start = Clock::now();
    auto q = net.node(writer).kad->put_record(kad::Record{key, random_bytes(rng, kValueBytes), {}, {}},
                                              kad::Quorum::n(kQuorum));
    // A put refused at once counts as failed and its key is not looked up later.
    if (!q) {
      ++f.put_failures;
      continue;
    }
    // No report is accepted as a first hit, since for a put just the end of the query matters.
    auto t = net.time_query(net.node(writer), *q, start, [](auto&) { return false; });
    const auto& last = net.node(writer).reports.back();
    auto* r = std::get_if<kad::query_result::PutRecord>(&last.result);
    if (!t.ok || !r || !r->result) ++f.put_failures;
    else put.push_back(t.end);
    // The key is kept even when the put failed, as some nodes may hold the record all the same.
    // The writer is kept with it so that another node can be chosen to read.
    keys.emplace_back(writer, key);
  }
  for (auto& [writer, key] : keys) {
    size_t reader = pick(rng, net.size(), writer);
    auto start = Clock::now();
    auto q = net.node(reader).kad->get_record(key);
    // A query may report progress several times; the first report that carries a record sets
    // get_first, while the query may go on and its end goes to get_end.
    auto t = net.time_query(net.node(reader), q, start, [](const kad::OutboundQueryProgressed& r) {
      auto* g = std::get_if<kad::query_result::GetRecord>(&r.result);
      return g && g->result && std::holds_alternative<kad::FoundRecord>(*g->result);
    });
    if (t.first) get_first.push_back(*t.first);
    get_end.push_back(t.end);
  }
  for (size_t i = 0; i < (o.gossip_only ? 0 : o.ops); ++i) {
    size_t provider = pick(rng, net.size());
    // The key is these two bytes and 32 random ones, 34 in all, so every round searches for a key
    // that nobody has provided before.
    Bytes key{0x12, 0x20};
    auto digest = random_bytes(rng, 32);
    key.insert(key.end(), digest.begin(), digest.end());
    auto p = net.node(provider).kad->start_providing(key);
    if (!p) continue;
    // The announcement is waited for but not timed. The search starts after it, so that it
    // measures finding a provider and not the race with its announcement.
    net.time_query(net.node(provider), *p, Clock::now(), [](auto&) { return false; });
    size_t seeker = pick(rng, net.size(), provider);
    auto start = Clock::now();
    auto q = net.node(seeker).kad->get_providers(key);
    auto t = net.time_query(net.node(seeker), q, start, [](const kad::OutboundQueryProgressed& r) {
      auto* g = std::get_if<kad::query_result::GetProviders>(&r.result);
      return g && g->result && std::holds_alternative<kad::FoundProviders>(*g->result);
    });
    if (t.first) prov_first.push_back(*t.first);
    prov_end.push_back(t.end);
  }
  f.put = summarize(put);
  f.get_first = summarize(get_first);
  f.get_end = summarize(get_end);
  f.providers_first = summarize(prov_first);
  f.providers_end = summarize(prov_end);

  // Subscribing comes after the DHT operations, so that the topic's traffic does not run during
  // their timings.
  for (size_t i = 0; i < net.size(); ++i) net.node(i).gossip->subscribe(std::string(kTopic));
  // Meshes form at the heartbeats; a few of them is enough on loopback.
  net.run_until([] { return false; }, std::chrono::seconds(3));
  f.small_rate = gossip_rate(net, rng, kSmallCount, kSmallMessage, f.small_note);
  f.large_rate = gossip_rate(net, rng, kLargeCount, kLargeMessage, f.large_note);
  return f;
}

Summary summary_of(const nlohmann::json& j) {
  return {j.value("median_ms", 0.0), j.value("p95_ms", 0.0), j.value("count", size_t{0})};
}

// An empty result always comes with `why_not` filled in, which main() prints as the reason for the
// skip.
std::optional<Figures> bench_js(const Options& o, std::string& why_not) {
  std::filesystem::path dir = VORSEL_INTEROP_JS_DIR;
  std::string node = VORSEL_NODE_EXECUTABLE;
  if (node.empty() || !std::filesystem::is_directory(dir / "node_modules" / "@libp2p" / "kad-dht")) {
    why_not = "node or tests/interop/js/node_modules missing (run scripts/install-deps.sh --test)";
    return std::nullopt;
  }
  // The quotes keep a path with spaces in one piece. Errors are sent away so that nothing but the
  // script's JSON is in the output parsed below.
  std::string cmd = "'" + node + "' --import '" + (dir / "polyfill.mjs").string() + "' '" +
                    (dir / "dht_network.mjs").string() + "' --nodes " + std::to_string(o.js_nodes) + " --ops " +
                    std::to_string(o.ops) + " --small " + std::to_string(kSmallCount) + " --large " +
                    std::to_string(kLargeCount) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    why_not = "cannot start node";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose(), because a child blocked on a full pipe would
  // never exit.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // The false turns exceptions off: text that is not JSON gives a discarded value, which the check
  // below treats like a failed run.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (status != 0 || j.is_discarded() || !j.contains("put")) {
    why_not = "the js run failed: " + out;
    return std::nullopt;
  }
  Figures f;
  f.nodes = j.value("nodes", size_t{0});
  f.put = summary_of(j["put"]);
  f.get_first = summary_of(j["get_first"]);
  f.get_end = summary_of(j["get_end"]);
  f.providers_first = summary_of(j["providers_first"]);
  f.providers_end = summary_of(j["providers_end"]);
  auto rate = [](const nlohmann::json& g, std::string& note) {
    size_t got = g.value("delivered", size_t{0}), want = g.value("wanted", size_t{0});
    if (got < want) note = " (" + std::to_string(got) + " of " + std::to_string(want) + " deliveries)";
    return g.value("messages_per_s", 0.0);
  };
  f.small_rate = rate(j["gossip_small"], f.small_note);
  // Appended with +=, so that a note about missing deliveries from the line above is kept.
  if (size_t meshless = j.value("meshless", size_t{0}))
    f.small_note += " (" + std::to_string(meshless) + " js nodes had no mesh peer)";
  f.large_rate = rate(j["gossip_large"], f.large_note);
  return f;
}

void print_line(const char* what, const Summary& s) {
  std::printf("    %-32s median %8.1f ms   p95 %8.1f ms   (%zu samples)\n", what, s.median, s.p95, s.count);
}

// The label of the put line comes from the caller because the two stacks do not measure the same
// thing: ours waits for a quorum, the js one has none. The flush shows the C++ figures before the
// long js run starts, even through a pipe.
void print(const char* stack, const Figures& f, const char* put_label) {
  std::printf("  %s, %zu nodes\n", stack, f.nodes);
  print_line(put_label, f.put);
  if (f.put_failures) std::printf("    %zu puts failed\n", f.put_failures);
  print_line("get, first record", f.get_first);
  print_line("get, query end", f.get_end);
  print_line("get-providers, first provider", f.providers_first);
  print_line("get-providers, query end", f.providers_end);
  std::printf("    gossip 1 KiB                     %8.1f messages/s to all subscribers%s\n", f.small_rate,
              f.small_note.c_str());
  std::printf("    gossip 256 KiB                   %8.1f messages/s to all subscribers%s\n", f.large_rate,
              f.large_note.c_str());
  std::fflush(stdout);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves `i` past it, so that the loop does not read
    // the value as an option: for "--nodes 10" it returns 10 and the loop goes on behind it.
    auto next = [&]() -> size_t {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return std::stoul(argv[++i]);
    };
    if (a == "--nodes") o.nodes = next();
    else if (a == "--ops") o.ops = next();
    else if (a == "--js-nodes") o.js_nodes = next();
    else if (a == "--no-js") o.js = false;
    else if (a == "--gossip-only") o.gossip_only = true;
    else {
      std::cerr << "usage: dht_bench [--nodes N] [--ops N] [--js-nodes N] [--no-js] [--gossip-only]\n";
      std::exit(2);
    }
  }
  // Two nodes are the least that work: pick() needs a second node to choose, and gossip_rate()
  // divides by the number of nodes less one.
  o.nodes = std::max<size_t>(o.nodes, 2);
  o.js_nodes = std::max<size_t>(o.js_nodes, 2);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::printf("DHT and gossip benchmark on 127.0.0.1: %zu operations of each kind, gossip %zu x 1 KiB and %zu x 256 KiB\n",
              o.ops, kSmallCount, kLargeCount);
  std::fflush(stdout);
  // A network that does not settle prints its own message and the js part still runs; neither that
  // nor a skipped js run changes the exit code.
  if (auto cpp = bench_cpp(o)) print("C++", *cpp, "put (quorum 11)");
  if (o.js) {
    std::string why_not;
    if (auto js = bench_js(o, why_not)) {
      print("js-libp2p", *js, "put (to the 20 closest; no quorum)");
      if (js->nodes < o.nodes)
        std::printf("    (js network smaller than ours: %zu js nodes in one node process take minutes to settle)\n",
                    o.nodes);
    } else {
      std::printf("  js-libp2p skipped: %s\n", why_not.c_str());
    }
  }
  return 0;
}
