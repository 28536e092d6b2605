/*
 * Runs the child and shares its output between two threads: the reader cuts stdout into lines,
 * parses them as JSON and queues them in inbox_, while callers take replies by id and events by
 * name. launch comes first, as it sets child_, which the reader dereferences unchecked. When
 * stdout ends, the reader closes inbox_, so waits fail early instead of running to their limit.
 */
#include "tests/interop/scripted_peer.hpp"

#include <iostream>

namespace interop {

using libp2p::Errc;
using libp2p::fail;

// Destroying a std::thread that is still joinable ends the program, so the reader is joined here
// even if stop was never called.
ScriptedPeer::~ScriptedPeer() { kill(); }

libp2p::Result<void> ScriptedPeer::launch(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv);
  if (!child) return fail(std::move(child).error().context("starting the " + what_));
  child_.emplace(std::move(*child));
  reader_ = std::thread([this] { read_loop(); });

  auto ready = wait_event("ready", {}, kStartTimeout);
  if (!ready) {
    // A limit of zero still searches the queue once, because take looks before it checks the
    // deadline.
    auto error = wait_event("error", {}, std::chrono::seconds(0));
    return fail(Errc::failed, "the " + what_ + " did not become ready" +
                                  (error ? ": " + error->value("message", std::string{}) : std::string{}));
  }
  peer_id_ = ready->value("peer_id", std::string{});
  for (const auto& a : ready->value("addrs", json::array())) addrs_.push_back(a.get<std::string>());
  return {};
}

std::string ScriptedPeer::tcp_addr() const {
  if (addrs_.empty()) return {};
  const auto& a = addrs_.front();
  auto p2p = a.rfind("/p2p/");
  return p2p == std::string::npos ? a : a.substr(0, p2p);
}

void ScriptedPeer::read_loop() {
  std::string pending;
  for (;;) {
    auto chunk = child_->read_some();
    if (!chunk || chunk->empty()) break;
    pending += *chunk;
    // A chunk may end inside a line: of {"id":1}, a newline and {"ev, the first object is queued
    // and {"ev stays in pending for the next chunk.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.empty()) continue;
      json msg = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (msg.is_discarded()) msg = {{"event", "unparsed"}, {"line", std::string(line)}};
      if (msg.value("event", std::string{}) == "error")
        std::cerr << "[" << what_ << " " << child_->pid() << "] " << msg.value("message", std::string{}) << "\n";
      inbox_.push(std::move(msg));
    }
    pending.erase(0, start);
  }
  inbox_.close();
}

json ScriptedPeer::call(const std::string& cmd, json args, std::chrono::seconds limit) {
  if (!child_) return {{"ok", false}, {"error", "the " + what_ + " is not running"}};
  int id = next_id_++;
  args["id"] = id;
  args["cmd"] = cmd;
  if (auto sent = child_->write(args.dump() + "\n"); !sent)
    return {{"ok", false}, {"error", "cannot send " + cmd + " to the " + what_ + ": " + sent.error().full()}};
  // Matching by id passes over a late reply to an earlier call that timed out.
  auto reply = inbox_.take([id](const json& m) { return m.contains("id") && m["id"] == id; }, limit);
  if (!reply) {
    return {{"ok", false}, {"error", inbox_.closed() ? "the " + what_ + " exited before answering " + cmd
                                          : "no reply to " + cmd + " within " + std::to_string(limit.count()) + " s"}};
  }
  return *reply;
}

std::optional<json> ScriptedPeer::wait_event(const std::string& name, const std::function<bool(const json&)>& match,
                                             std::chrono::seconds limit) {
  return inbox_.take(
      [&](const json& m) { return m.contains("event") && m["event"] == name && (!match || match(m)); }, limit);
}

void ScriptedPeer::stop() {
  if (!child_) return;
  call("stop", json::object(), kStopTimeout);
  child_->close_stdin();
  if (!child_->wait_for(kStopTimeout)) child_->kill();
  if (reader_.joinable()) reader_.join();
}

void ScriptedPeer::kill() {
  // Kill before joining: the reader may be blocked in read_some until the child's stdout ends, and
  // join would wait with it.
  if (child_) child_->kill();
  if (reader_.joinable()) reader_.join();
}

}  // namespace interop
