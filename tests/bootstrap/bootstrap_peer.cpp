/*
 * Checks that node and the needed npm packages are in place, then builds the command line for the
 * js bootstrap script and launches it as a child process; the rendezvous peer's start relies on
 * the same check.
 */
#include "tests/bootstrap/bootstrap_peer.hpp"

#include <unistd.h>

#include <filesystem>

namespace bootstrap {

using libp2p::Errc;
using libp2p::fail;

namespace {

const std::filesystem::path kJsDir = VORSEL_BOOTSTRAP_JS_DIR;
const std::string kNode = VORSEL_NODE_EXECUTABLE;

constexpr std::string_view kInstallHint = "run scripts/install-deps.sh --test";

}  // namespace

std::optional<std::string> bootstrap_peer_unavailable() {
  // An empty path means configuring found no node; X_OK also catches one that has since been
  // removed or is not executable.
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
  // Tests whether the option is set, not its value, so 0 still goes out as "--max-reservations 0";
  // an unset option adds no flag.
  if (options.max_reservations)
    argv.insert(argv.end(), {"--max-reservations", std::to_string(*options.max_reservations)});
  if (options.reservation_ttl_ms)
    argv.insert(argv.end(), {"--reservation-ttl-ms", std::to_string(*options.reservation_ttl_ms)});

  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<BootstrapPeer> peer(new BootstrapPeer());
  LIBP2P_CHECK(peer->launch(argv));
  return peer;
}

}  // namespace bootstrap
