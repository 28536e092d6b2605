// Hole punching in the NAT laboratory: two nodes behind their own NATs meet through the js
// relay and DCUtR upgrades them to a direct connection. Prints, over several rounds, the
// time from the relayed connection to the direct one as the dialling side sees it.
// Needs root for the namespaces; prints a note and succeeds when they cannot be made.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/netns/netns_lab.hpp"

using namespace std::chrono_literals;
using vorsel::netns::NatLab;
using vorsel::netns::Node;

namespace {

std::optional<long> ms_after(const std::string& out, const std::string& what) {
  std::smatch m;
  std::regex re(what + R"([^\n]* after (\d+) ms)");
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return std::stol(m[1]);
}

}  // namespace

int main() {
  std::string why;
  auto lab = NatLab::create(why);
  if (!lab) {
    std::printf("dcutr_bench: skipped, no network namespaces: %s\n", why.c_str());
    return 0;
  }
  if (std::string(VORSEL_NODE_EXECUTABLE).empty()) {
    std::printf("dcutr_bench: skipped, node is not installed\n");
    return 0;
  }
  auto relay = lab->spawn(Node::relay, {VORSEL_NODE_EXECUTABLE, "--import", VORSEL_BOOTSTRAP_JS_DIR "/polyfill.mjs",
                                        VORSEL_BOOTSTRAP_JS_DIR "/bootstrap.mjs", "--keep-running", "--listen",
                                        std::string("/ip4/") + vorsel::netns::kRelayIp + "/tcp/4300"});
  if (!relay->wait_for_line("\"ready\"", 20s)) {
    std::printf("dcutr_bench: relay did not start:\n%s\n", relay->output().c_str());
    return 1;
  }
  const std::string out = relay->output();
  auto at = out.find("\"peer_id\":\"") + 11;
  const std::string relay_addr = std::string("/ip4/") + vorsel::netns::kRelayIp + "/tcp/4300/p2p/" +
                                 out.substr(at, out.find('"', at) - at);

  constexpr int kRounds = 5;
  std::vector<long> upgrade_ms, total_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto port_a = std::to_string(4400 + 2 * i), port_b = std::to_string(4401 + 2 * i);
    auto b = lab->spawn(Node::host_b, {DCUTR_NODE_PATH, "listen", "11", port_b, vorsel::netns::kNatBIp, relay_addr});
    if (!b->wait_for_line("/p2p-circuit", 15s)) continue;
    auto a = lab->spawn(Node::host_a,
                        {DCUTR_NODE_PATH, "dial", "10", port_a, vorsel::netns::kNatAIp, relay_addr, "11"});
    a->wait_for_line("direct ping ok", 45s);
    b->wait_for_line("direct ping ok", 45s);
    a->stop(10s);
    b->stop(10s);
    auto relayed = ms_after(a->output(), "connected relayed");
    auto direct = ms_after(a->output(), "dcutr ok");
    if (!relayed || !direct) {
      std::printf("round %d: no direct connection\n%s\n", i + 1, a->output().c_str());
      continue;
    }
    upgrade_ms.push_back(*direct - *relayed);
    total_ms.push_back(*direct);
  }
  if (upgrade_ms.empty()) {
    std::printf("dcutr_bench: no round punched a connection\n");
    return 1;
  }
  auto median = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("DCUtR through two NATs, %zu of %d rounds punched\n", upgrade_ms.size(), kRounds);
  std::printf("  relayed -> direct connection: median %ld ms (min %ld, max %ld)\n", median(upgrade_ms),
              *std::min_element(upgrade_ms.begin(), upgrade_ms.end()),
              *std::max_element(upgrade_ms.begin(), upgrade_ms.end()));
  std::printf("  start of the dialling node -> direct connection: median %ld ms\n", median(total_ms));
  return 0;
}
