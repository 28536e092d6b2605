#include "tests/bootstrap/bootstrap_peer.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace bootstrap {

using libp2p::Errc;
using libp2p::fail;

namespace {

const std::filesystem::path kJsDir = VORSEL_BOOTSTRAP_JS_DIR;
const std::string kNode = VORSEL_NODE_EXECUTABLE;

constexpr std::string_view kInstallHint = "run scripts/install-deps.sh --test";

}  // namespace

std::optional<std::string> bootstrap_peer_unavailable() {
  if (kNode.empty() || ::access(kNode.c_str(), X_OK) != 0)
    return "node was not found when the build was configured; " + std::string(kInstallHint);
  for (const char* pkg : {"libp2p", "@libp2p/circuit-relay-v2", "@canvas-js/libp2p-rendezvous", "better-sqlite3"})
    if (!std::filesystem::is_directory(kJsDir / "node_modules" / pkg))
      return (kJsDir / "node_modules" / pkg).string() + " is missing; " + std::string(kInstallHint);
  return std::nullopt;
}

libp2p::Result<std::unique_ptr<BootstrapPeer>> BootstrapPeer::start(BootstrapOptions options) {
  if (auto why = bootstrap_peer_unavailable()) return fail(Errc::unsupported, *why);
  std::vector<std::string> argv{kNode, "--import", (kJsDir / "polyfill.mjs").string(),
                                (kJsDir / "bootstrap.mjs").string()};
  if (options.seed_hex) argv.insert(argv.end(), {"--seed", *options.seed_hex});
  for (const auto& a : options.listen) argv.insert(argv.end(), {"--listen", a});
  if (options.max_reservations)
    argv.insert(argv.end(), {"--max-reservations", std::to_string(*options.max_reservations)});
  if (options.reservation_ttl_ms)
    argv.insert(argv.end(), {"--reservation-ttl-ms", std::to_string(*options.reservation_ttl_ms)});

  auto child = interop::ChildProcess::spawn(argv);
  if (!child) return fail(std::move(child).error().context("starting the bootstrap peer"));
  std::unique_ptr<BootstrapPeer> peer(new BootstrapPeer(std::move(*child)));
  auto ready = peer->wait_event("ready", {}, kStartTimeout);
  if (!ready) {
    auto error = peer->wait_event("error", {}, std::chrono::seconds(0));
    return fail(Errc::failed, "the bootstrap peer did not become ready" +
                                  (error ? ": " + error->value("message", std::string{}) : std::string{}));
  }
  peer->peer_id_ = ready->value("peer_id", std::string{});
  for (const auto& a : ready->value("addrs", json::array())) peer->addrs_.push_back(a.get<std::string>());
  return peer;
}

BootstrapPeer::BootstrapPeer(interop::ChildProcess child) : child_(std::move(child)) {
  reader_ = std::thread([this] { read_loop(); });
}

BootstrapPeer::~BootstrapPeer() {
  child_.kill();
  if (reader_.joinable()) reader_.join();
}

void BootstrapPeer::read_loop() {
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
        std::cerr << "[bootstrap peer " << child_.pid() << "] " << msg.value("message", std::string{}) << "\n";
      inbox_.push(std::move(msg));
    }
    pending.erase(0, start);
  }
  inbox_.close();
}

json BootstrapPeer::call(const std::string& cmd, json args, std::chrono::seconds limit) {
  int id = next_id_++;
  args["id"] = id;
  args["cmd"] = cmd;
  if (auto sent = child_.write(args.dump() + "\n"); !sent)
    return {{"ok", false}, {"error", "cannot send " + cmd + " to the bootstrap peer: " + sent.error().full()}};
  auto reply = inbox_.take([id](const json& m) { return m.contains("id") && m["id"] == id; }, limit);
  if (!reply)
    return {{"ok", false}, {"error", inbox_.closed() ? "the bootstrap peer exited before answering " + cmd
                                                      : "no reply to " + cmd}};
  return *reply;
}

std::optional<json> BootstrapPeer::wait_event(const std::string& name, const std::function<bool(const json&)>& match,
                                              std::chrono::seconds limit) {
  return inbox_.take(
      [&](const json& m) { return m.contains("event") && m["event"] == name && (!match || match(m)); }, limit);
}

void BootstrapPeer::stop() {
  call("stop", json::object(), kStopTimeout);
  child_.close_stdin();
  if (!child_.wait_for(kStopTimeout)) child_.kill();
  if (reader_.joinable()) reader_.join();
}

}  // namespace bootstrap
