// Desktop shell figures: the embedded page's size, what serving it and preview copies
// costs against plain memory copies and reads measured in the same run, and the cold start
// of the real window to the page's first answered bridge call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/native/shell/asset_lookup.hpp"
#include "apps/desktop/native/shell/local_file_response.hpp"

namespace shell = vorsel::desktop::shell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f `rounds` times between two clock reads and returns the mean in microseconds. A copy that
// takes less than a clock tick still gets a usable figure, because 50 or 200 calls share one
// interval. `rounds` must be above zero.
template <class F>
double per_call_us(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

void asset_figures() {
  std::size_t stored = 0, served = 0;
  std::printf("embedded assets:\n");
  for (const auto& a : shell::embedded_assets()) {
    std::printf("  %-40.*s stored %8zu  served %8zu\n", static_cast<int>(a.key.size()), a.key.data(), a.packed.size(),
                a.served_size);
    stored += a.packed.size();
    served += a.served_size;
  }
  // With nothing served the ratio is printed as 0 instead of dividing by zero.
  std::printf("  total stored %zu bytes, served %zu bytes, ratio %.3f\n", stored, served,
              served ? static_cast<double>(stored) / served : 0.0);

  for (const auto& a : shell::embedded_assets()) {
    if (!a.key.ends_with(".js") && a.key != "/index.html") continue;
    std::string out;
    // `out` outlives the timed loop: its last inflated copy is the source of the memcpy measured
    // below, so both figures are for the same bytes.
    const double inflate_us = per_call_us(50, [&] { out = *shell::inflate(a); });
    std::vector<char> copy(a.served_size);
    const double copy_us = per_call_us(50, [&] { std::memcpy(copy.data(), out.data(), out.size()); });
    // The floor of 0.01 us keeps the ratio finite for a tiny asset: 30 us against a copy of 0.002
    // us prints 3000x.
    std::printf("inflate %.*s: %.1f us per request (memcpy of the served bytes %.2f us, ratio %.0fx)\n",
                static_cast<int>(a.key.size()), a.key.data(), inflate_us, copy_us, inflate_us / std::max(copy_us, 0.01));
  }
}

void local_file_figures() {
  const fs::path dir = fs::temp_directory_path() / ("vorsel-desktop-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "downloads");
  const fs::path file = dir / "downloads" / "clip-ab.bin";
  std::string bytes(8 << 20, 'x');
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the first read.
  std::ofstream(file, std::ios::binary) << bytes;
  shell::LocalFileScope scope;
  scope.set_root(dir / "downloads");
  const std::string url = "asset://localhost/" + file.string();
  std::string sink(1 << 20, '\0');
  const double answer_us = per_call_us(200, [&] {
    // Both ends of the range count: 2097151 - 1048576 + 1 = 1048576 bytes, exactly the size of
    // `sink`. A refused or short answer therefore aborts the run instead of passing for a fast
    // one.
    auto a = shell::answer_local_file(scope, url, std::string_view("bytes=1048576-2097151"), "vorsel://localhost");
    if (shell::read_body(a, 0, sink) != static_cast<long long>(sink.size())) std::abort();
  });
  // The reference opens the file anew in every round and reads the same second MiB into the same
  // buffer, so the ratio shows what the scope and range handling add.
  const double read_us = per_call_us(200, [&] {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::fseek(f, 1 << 20, SEEK_SET);
    if (std::fread(sink.data(), 1, sink.size(), f) != sink.size()) std::abort();
    std::fclose(f);
  });
  std::printf("local-file 1 MiB range: %.1f us (checks + read) vs plain fopen+fread %.1f us, ratio %.2f\n", answer_us,
              read_us, answer_us / read_us);
  fs::remove_all(dir);
}

void cold_start_figures() {
#if defined(VORSEL_SHELL_PROBE) && defined(VORSEL_XVFB_RUN)
  const fs::path dir = fs::temp_directory_path() / ("vorsel-desktop-cold-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path js = dir / "first-call.js";
  std::ofstream(js) << "return await window.__VORSEL__.invoke('plugin:os|platform', {});";
  // These assignments precede the command in the shell, so the window keeps its data, cache and
  // home below `dir` and not in the user's own. The three runs share them: the first starts with
  // none, the later ones with what it left.
  const std::string env = "XDG_DATA_HOME=" + (dir / "data").string() + " XDG_CACHE_HOME=" + (dir / "cache").string() +
                          " HOME=" + dir.string();
  const std::string bare = env + " " VORSEL_XVFB_RUN " -a true";
  const std::string cmd = env + " " VORSEL_XVFB_RUN " -a " VORSEL_SHELL_PROBE " --eval " + js.string() + " --close";
  // With `want_result` the time is taken when the result line arrives, so closing the window is
  // not in it; -1 means that no such line came or the command could not start. Without it the time
  // runs until the command has ended.
  auto time_run = [](const std::string& c, bool want_result) {
    const auto t0 = Clock::now();
    std::FILE* p = ::popen((c + " 2>/dev/null").c_str(), "r");
    if (!p) return -1.0;
    char line[4096];
    double at = -1;
    while (std::fgets(line, sizeof line, p)) {
      // 15 is the length of the prefix with its trailing space, so the rest of the line may hold
      // any result.
      if (want_result && std::strncmp(line, "PROBE-RESULT 0 ", 15) == 0)
        at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    ::pclose(p);
    return want_result ? at : std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const double xvfb_ms = time_run(bare, false);
  for (int i = 0; i < 3; ++i) {
    const double ms = time_run(cmd, true);
    std::printf("cold start to the first answered bridge call: %.0f ms (virtual X server alone %.0f ms, ratio %.1f)\n",
                ms, xvfb_ms, ms / xvfb_ms);
  }
  fs::remove_all(dir);
#else
  std::printf("cold start: skipped (needs the test build's shell_probe and xvfb-run)\n");
#endif
}

}  // namespace

int main() {
  asset_figures();
  local_file_figures();
  cold_start_figures();
}
