// Launch of the real window with a stored configuration, to the home screen being shown.
// Run under a virtual X server (its start stays out of the figures); each sample is a fresh
// process of the test build of the shell (shell_probe) with the same stored configuration and
// data folder, as on a user's later launches. The page itself reports when home was painted:
// a script run in it watches the DOM and notes the first frame after the home screen is up
// with the boot overlay gone. Figures only; the benchmark has no target to fail on.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kWarmUpRuns = 1;  // the first launch creates the folders and web view caches
constexpr int kSamples = 5;
constexpr auto kSafetyTimeout = std::chrono::seconds(90);

// Runs in the page once it has loaded. Home counts as shown when the home header is there,
// the sidebar marks Home, and neither the boot overlay nor the global loader covers it; the
// figure is taken once the next frame, the one that paints it, has been produced.
constexpr const char* kHomeProbe = R"JS(
  const lookedAt = performance.now();
  const loaded = await window.__VORSEL__.invoke("config_load", {}).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
  if (loaded.err !== undefined) return { error: loaded.err };
  const isHome = () => {
    const h = document.querySelector(".main-header h1");
    const nav = document.querySelector(".sidebar-nav-item.active");
    return !!h && h.textContent === "Home" && !!nav && nav.textContent.includes("Home") &&
      !document.querySelector(".vs-overlay") && !document.querySelector(".global-loader");
  };
  const already = isHome();
  const domAt = await new Promise((resolve, reject) => {
    if (already) return resolve(lookedAt);
    const observer = new MutationObserver(() => {
      if (document.querySelector(".cold-start-step-title")) {
        observer.disconnect();
        clearTimeout(timer);
        return reject(new Error("the onboarding is shown: the stored configuration did not start"));
      }
      if (!isHome()) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve(performance.now());
    });
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error("no home screen: " + document.body.innerText.slice(0, 300)));
    }, 60000);
    observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
  });
  // A message posted from the frame callback is handled once that frame has been produced.
  const paintedAt = await new Promise((r) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => r(performance.now());
    channel.port2.postMessage(null);
  }));
  return { already, lookedAt, domAt, paintedAt, origin: performance.timeOrigin };
)JS";

struct Sample {
  double launch_to_home_ms = 0;  // process start to the frame that shows home
  double window_to_home_ms = 0;  // page navigation start (the window has just been presented)
  double window_to_loaded_ms = 0;  // the page's load finished (its script could look)
  bool upper_bound = false;        // home was already up when the page script first looked
};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<json> run_probe(const fs::path& root, const fs::path& script, double& spawned_at) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  spawned_at = epoch_ms();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::execl(VORSEL_SHELL_PROBE, VORSEL_SHELL_PROBE, "--bootstrap", "[]", "--eval", script.c_str(), "--close",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::optional<json> result;
  std::string pending, error;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  bool killed = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("PROBE-RESULT 0 ")) result = json::parse(line.substr(15), nullptr, false);
      else if (line.starts_with("PROBE-ERROR ")) error = line;
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  if (killed) std::printf("  sample killed after %lld s\n", static_cast<long long>(kSafetyTimeout.count()));
  if (!error.empty()) std::printf("  %s\n", error.c_str());
  return result;
}

void print_figures(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%s: median %.0f ms, worst %.0f ms, best %.0f ms (%zu samples)\n", what, median, v.back(), v.front(),
              v.size());
}

}  // namespace

int main() {
#if defined(VORSEL_SHELL_PROBE)
  if (!std::getenv("DISPLAY")) {
    std::printf("home screen launch: skipped (needs a display; CTest runs this under xvfb-run)\n");
    return 0;
  }
  const fs::path root = fs::temp_directory_path() / ("vorsel-web-home-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path app_data = root / "xdg-data" / "io.vorsel.desktop";
  fs::create_directories(app_data);
  fs::create_directories(root / "home");
  // The configuration the onboarding would have stored: no bootstrap peer to dial.
  std::ofstream(app_data / "config.json")
      << json{{"data_dir", (root / "storage").string()}, {"quota_bytes", 10737418240LL},
              {"bootstrap_addrs", json::array()}, {"listen_port", 0}, {"privacy_mode", "normal"}}
             .dump(2);
  const fs::path script = root / "home-probe.js";
  std::ofstream(script) << kHomeProbe;

  std::vector<Sample> samples;
  for (int i = 0; i < kWarmUpRuns + kSamples; ++i) {
    double spawned_at = 0;
    const auto r = run_probe(root, script, spawned_at);
    if (!r || r->is_discarded() || !r->is_object()) {
      std::printf("  sample %d: no answer from the page\n", i);
      continue;
    }
    if (r->contains("error")) {
      std::printf("home screen launch: skipped (%s)\n", (*r)["error"].get<std::string>().c_str());
      fs::remove_all(root);
      return 0;
    }
    Sample s;
    const double painted = (*r)["paintedAt"].get<double>();
    s.window_to_home_ms = painted;
    s.launch_to_home_ms = (*r)["origin"].get<double>() + painted - spawned_at;
    s.window_to_loaded_ms = (*r)["lookedAt"].get<double>();
    s.upper_bound = (*r)["already"].get<bool>();
    std::printf("  %s %d: launch to home %.0f ms, window (page navigation start) to home %.0f ms, to page loaded %.0f ms%s\n",
                i < kWarmUpRuns ? "warm-up" : "sample", i, s.launch_to_home_ms, s.window_to_home_ms, s.window_to_loaded_ms,
                s.upper_bound ? " (home was already up when the page script looked: an upper bound)" : "");
    if (i >= kWarmUpRuns) samples.push_back(s);
  }
  fs::remove_all(root);
  if (samples.empty()) {
    std::printf("home screen launch: no sample succeeded\n");
    return 1;
  }
  std::vector<double> launch, window, loaded;
  for (const auto& s : samples) {
    launch.push_back(s.launch_to_home_ms);
    window.push_back(s.window_to_home_ms);
    loaded.push_back(s.window_to_loaded_ms);
  }
  std::printf("home screen with a stored configuration (measured, no fixed target):\n");
  print_figures("  window open to home shown", window);
  print_figures("    of which window open to page loaded", loaded);
  print_figures("  process start to home shown", launch);
#else
  std::printf("home screen launch: skipped (needs the test build's shell_probe)\n");
#endif
  return 0;
}
