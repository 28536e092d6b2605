/*
 * Runs the probe as a child process and turns its standard output into a ProbeRun that tests can
 * query. SetUp makes the folder tree, script and write_stored_config put files in it, and
 * run_probe points the child's home and XDG variables at it, then reads lines until the output
 * ends or the deadline passes. Files must therefore be written before the run that needs them.
 * TearDown deletes the whole tree.
 */
#pragma once
// The window tests' fixture: runs the probe (a test-only build of the shell, VORSEL_SHELL_PROBE)
// in a fresh folder of its own and collects what it prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace probe_test {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct ProbeRun {
  int exit_code = -1;  // -1: killed after the safety timeout
  std::vector<std::string> lines;
  // Keyed by the script number the probe prints. That number also advances on a failed script, so
  // if script 1 of 0, 1 and 2 fails, only keys 0 and 2 exist.
  std::map<int, json> results;
  // Whole lines, prefix included; failed screenshots land here as well as failed scripts.
  std::vector<std::string> errors;

  bool saw(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  bool saw_line(std::string_view line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Where the probe keeps its data, log and web view state: one fresh folder per test, named
// from `folder_prefix`, the process and the test.
class ProbeWindowTest : public ::testing::Test {
 protected:
  explicit ProbeWindowTest(std::string folder_prefix) : folder_prefix_(std::move(folder_prefix)) {}
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            (folder_prefix_ + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids recur, so a folder left by an earlier run may have the same name; each test must
    // start without its files.
    fs::remove_all(root_);
    fs::create_directories(root_ / "xdg-data");
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string script(const std::string& body) {
    // The counter keeps scripts of one test apart: eval-0.js, then eval-1.js.
    const fs::path p = root_ / ("eval-" + std::to_string(scripts_++) + ".js");
    std::ofstream(p) << body;
    return p.string();
  }

  // `on_line` may act while the probe runs (e.g. on "PROBE-BLOCKED").
  ProbeRun run_probe(std::vector<std::string> args, std::chrono::seconds safety = 90s,
                     std::function<void(const std::string&, pid_t)> on_line = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      std::vector<char*> argv;
      std::string exe = VORSEL_SHELL_PROBE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ProbeRun run;
    // Holds the tail of a read that ends mid-line: after "A\nB", A is handled and B waits for the
    // next read. Text without a final newline is never reported.
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + safety;
    bool killed = false;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      // Waits at most a second, or less near the deadline. A timeout or an interrupted poll goes
      // back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.starts_with("PROBE-RESULT ")) {
          // 13 is the length of "PROBE-RESULT " with its space; the number and then the JSON
          // follow.
          std::istringstream is(line.substr(13));
          int idx;
          is >> idx;
          std::string rest;
          std::getline(is, rest);
          // With exceptions off, malformed JSON is stored as a discarded value instead of
          // throwing.
          run.results[idx] = json::parse(rest, nullptr, false);
        } else if (line.starts_with("PROBE-ERROR ")) {
          run.errors.push_back(line);
        }
        // Must come before the move below, which empties the line.
        if (on_line) on_line(line, pid);
        run.lines.push_back(std::move(line));
      }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A probe ended by a signal keeps -1; 127 means execv failed.
    if (!killed && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
  }

  // A configuration as a finished onboarding leaves it: the window goes straight home.
  void write_stored_config() {
    const fs::path app_data = root_ / "xdg-data" / "io.vorsel.desktop";
    fs::create_directories(app_data);
    std::ofstream(app_data / "config.json")
        << json{{"data_dir", (root_ / "storage").string()}, {"quota_bytes", 1073741824LL},
                {"bootstrap_addrs", json::array()}, {"listen_port", 0}, {"privacy_mode", "normal"}}
               .dump(2);
  }

  std::string folder_prefix_;
  fs::path root_;
  int scripts_ = 0;
};

}  // namespace probe_test
