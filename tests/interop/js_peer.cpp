/*
 * Turns JsPeerOptions into a node command line and launches it, after checking that node and the
 * libp2p package are installed, so that a missing install is reported with the script to run.
 */
#include "tests/interop/js_peer.hpp"

#include <unistd.h>

#include <filesystem>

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
  // With --import, node loads polyfill.mjs before peer.mjs runs.
  std::vector<std::string> argv{kNode, "--import", (kJsDir / "polyfill.mjs").string(), (kJsDir / "peer.mjs").string()};
  if (options.seed_hex) argv.insert(argv.end(), {"--seed", *options.seed_hex});
  for (const auto& a : options.listen) argv.insert(argv.end(), {"--listen", a});
  if (options.no_listen) argv.push_back("--no-listen");
  if (options.dht) argv.push_back("--dht");
  if (options.gossip) argv.push_back("--gossip");

  // The constructor is private, so make_unique cannot reach it. If launch fails, destroying peer
  // kills the child and joins its reader.
  std::unique_ptr<JsPeer> peer(new JsPeer());
  LIBP2P_CHECK(peer->launch(argv));
  return peer;
}

}  // namespace interop
