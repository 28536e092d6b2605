#include "tests/interop/js_peer.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace interop {

using libp2p::Errc;
using libp2p::fail;

namespace {

const std::filesystem::path kJsDir = VORSEL_INTEROP_JS_DIR;
const std::string kNode = VORSEL_NODE_EXECUTABLE;

constexpr std::string_view kInstallHint = "run scripts/install-deps.sh --test";

}  // namespace

std::optional<std::string> js_peer_unavailable() {
  if (kNode.empty() || ::access(kNode.c_str(), X_OK) != 0)
    return "node was not found when the build was configured; " + std::string(kInstallHint);
  if (!std::filesystem::is_directory(kJsDir / "node_modules" / "libp2p"))
    return (kJsDir / "node_modules").string() + " is missing; " + std::string(kInstallHint);
  return std::nullopt;
}

libp2p::Result<std::unique_ptr<JsPeer>> JsPeer::start(JsPeerOptions options) {
  if (auto why = js_peer_unavailable()) return fail(Errc::unsupported, *why);
  std::vector<std::string> argv{kNode, "--import", (kJsDir / "polyfill.mjs").string(), (kJsDir / "peer.mjs").string()};
  if (options.seed_hex) argv.insert(argv.end(), {"--seed", *options.seed_hex});
  for (const auto& a : options.listen) argv.insert(argv.end(), {"--listen", a});
  if (options.no_listen) argv.push_back("--no-listen");
  if (options.dht) argv.push_back("--dht");
  if (options.gossip) argv.push_back("--gossip");

  auto child = ChildProcess::spawn(argv);
  if (!child) return fail(std::move(child).error().context("starting the js peer"));
  std::unique_ptr<JsPeer> peer(new JsPeer(std::move(*child)));

  auto ready = peer->wait_event("ready", {}, kStartTimeout);
  if (!ready) {
    auto error = peer->wait_event("error", {}, std::chrono::seconds(0));
    return fail(Errc::failed, "the js peer did not become ready" +
                                  (error ? ": " + error->value("message", std::string{}) : std::string{}));
  }
  peer->peer_id_ = ready->value("peer_id", std::string{});
  for (const auto& a : ready->value("addrs", json::array())) peer->addrs_.push_back(a.get<std::string>());
  return peer;
}

JsPeer::JsPeer(ChildProcess child) : child_(std::move(child)) { reader_ = std::thread([this] { read_loop(); }); }

JsPeer::~JsPeer() {
  child_.kill();
  if (reader_.joinable()) reader_.join();
}

std::string JsPeer::tcp_addr() const {
  if (addrs_.empty()) return {};
  const auto& a = addrs_.front();
  auto p2p = a.rfind("/p2p/");
  return p2p == std::string::npos ? a : a.substr(0, p2p);
}

void JsPeer::read_loop() {
  std::string pending;
  for (;;) {
    auto chunk = child_.read_some();
    if (!chunk || chunk->empty()) break;
    pending += *chunk;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.empty()) continue;
      json msg = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (msg.is_discarded()) msg = {{"event", "unparsed"}, {"line", std::string(line)}};
      if (msg.value("event", std::string{}) == "error")
        std::cerr << "[js peer " << child_.pid() << "] " << msg.value("message", std::string{}) << "\n";
      inbox_.push(std::move(msg));
    }
    pending.erase(0, start);
  }
  inbox_.close();
}

json JsPeer::call(const std::string& cmd, json args, std::chrono::seconds limit) {
  int id = next_id_++;
  args["id"] = id;
  args["cmd"] = cmd;
  if (auto sent = child_.write(args.dump() + "\n"); !sent)
    return {{"ok", false}, {"error", "cannot send " + cmd + " to the js peer: " + sent.error().full()}};
  auto reply = inbox_.take([id](const json& m) { return m.contains("id") && m["id"] == id; }, limit);
  if (!reply) {
    return {{"ok", false}, {"error", inbox_.closed() ? "the js peer exited before answering " + cmd
                                          : "no reply to " + cmd + " within " + std::to_string(limit.count()) + " s"}};
  }
  return *reply;
}

std::optional<json> JsPeer::wait_event(const std::string& name, const std::function<bool(const json&)>& match,
                                       std::chrono::seconds limit) {
  return inbox_.take(
      [&](const json& m) {
        return m.contains("event") && m["event"] == name && (!match || match(m));
      },
      limit);
}

void JsPeer::stop() {
  call("stop", json::object(), kStopTimeout);
  child_.close_stdin();
  if (!child_.wait_for(kStopTimeout)) child_.kill();
  if (reader_.joinable()) reader_.join();
}

void JsPeer::kill() {
  child_.kill();
  if (reader_.joinable()) reader_.join();
}

}  // namespace interop
