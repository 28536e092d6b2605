/*
 * Launches the js rendezvous client script under node as a child process, with the same polyfill
 * module imported first as for the bootstrap peer.
 */
#include "tests/bootstrap/rendezvous_peer.hpp"

#include <filesystem>

#include "tests/bootstrap/bootstrap_peer.hpp"

namespace bootstrap {

libp2p::Result<std::unique_ptr<RendezvousPeer>> RendezvousPeer::start() {
  // The bootstrap peer's check fits here too: both scripts run from the same directory.
  if (auto why = bootstrap_peer_unavailable()) return libp2p::fail(libp2p::Errc::unsupported, *why);
  const std::filesystem::path dir = VORSEL_BOOTSTRAP_JS_DIR;
  std::vector<std::string> argv{VORSEL_NODE_EXECUTABLE, "--import", (dir / "polyfill.mjs").string(),
                                (dir / "rendezvous_peer.mjs").string()};
  std::unique_ptr<RendezvousPeer> peer(new RendezvousPeer());
  LIBP2P_CHECK(peer->launch(argv));
  return peer;
}

}  // namespace bootstrap
