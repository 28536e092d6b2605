/*
 * Gives each engine test its own data directory, seeded file contents, loopback ports and a record
 * of what was logged. A test usually builds a TempDir, passes its path to local_config, adjusts
 * the config and starts an engine, then checks the files on disk and the lines LogCapture holds.
 * ScopedEnv, CleanEnv and LogCapture change state shared by the whole process and undo it in their
 * destructors, so they are declared ahead of the engines and outlive them.
 */
#pragma once
// Helpers for tests that run whole engines: temporary data directories, files, free ports,
// captured log lines and environment variables set for one test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/src/lib/engine_handle.hpp"
#include "libp2p/testing/free_port.hpp"
#include "engine/src/lib/log.hpp"

namespace vorsel::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vorsel-engine-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of its own.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The same seed gives the same bytes on every run, so tests take different seeds where hashes must
// differ.
inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  // Tests can plant chunks before an engine has made its folders. An existing file is truncated,
  // and the temporary stream closes within the statement, so the bytes are readable on return.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  // A missing file reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// A TCP listener on 127.0.0.1 held for the test's life (a port that is taken).
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at zero, so the kernel chose one at bind; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release, including the destructor's, do nothing.
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using libp2p::test::free_port;

inline bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Sets a variable for the scope, restoring the previous value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv can invalidate the pointer; an empty old_ means the variable was unset,
    // not blank.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The variables of the process that would change what an engine does, cleared for a test's
// life; advertised addresses stay on loopback.
class CleanEnv {
 public:
  CleanEnv() {
    for (const char* name : {"NODE_STORAGE", "LISTEN_PORT", "BOOTSTRAP_ADDRS", "PRIVACY_MODE", "TOR_SOCKS_PORT",
                             "STREAMING_PORT", "FORCE_REMOTE_CHUNKS", "NODE_KEY_PATH"})
      vars_.emplace_back(name, std::nullopt);
    vars_.emplace_back("ADVERTISE_IP", "127.0.0.1");
  }

 private:
  // A list never relocates its elements; a growing vector would destroy old copies and restore
  // variables too early.
  std::list<ScopedEnv> vars_;
};

// Every log line of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    const auto t0 = std::chrono::steady_clock::now();
    // Engine threads may call this concurrently, hence the lock. It holds this, so the destructor
    // must reset the log.
    log::install([this, t0](log::Level, std::string_view target, std::string_view m) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%9.3f ", s);
      std::lock_guard lock(mu_);
      lines_.push_back(stamp + std::string(target) + " " + std::string(m));
    }, log::Level::debug);
  }
  ~LogCapture() { log::reset_for_tests(); }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not occurrences. Comparing counts before and after a step tells a new
  // line from an older identical one, which contains cannot.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // For a failed test: what the engines said, with seconds since the capture began.
  void dump() const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) std::cerr << l << "\n";
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline EngineConfig local_config(const fs::path& data_dir, std::uint64_t quota = kDefaultQuotaBytes) {
  EngineConfig c;
  c.data_dir = data_dir.string();
  c.quota_bytes = quota;
  return c;
}

}  // namespace vorsel::testing
