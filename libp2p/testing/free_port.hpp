#pragma once
// A TCP port for a test node to listen on, free when picked.
//
// A port from the kernel's ephemeral range (what binding port 0 hands out) can be taken by any
// outgoing connection of any process between the pick and the node's own bind. So the pick is
// made below that range, where the kernel never hands out ports by itself: each process starts
// at its own offset and takes the next port that can be bound on all interfaces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace libp2p::test {

inline bool can_bind_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::uint16_t free_port() {
  constexpr unsigned kLowest = 10000;
  unsigned ephemeral_low = 32768, ephemeral_high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 97u};
  if (ephemeral_low > kLowest + 1000) {
    const unsigned span = ephemeral_low - kLowest;
    for (int tries = 0; tries < 2000; ++tries) {
      const auto port = static_cast<std::uint16_t>(kLowest + next++ % span);
      if (can_bind_tcp(port)) return port;
    }
  }
  // No room below the ephemeral range: let the kernel pick.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback TCP port where nothing listens, until the program ends. A port only picked and
// let go may be handed to another test's listener before the dial that should be refused; this
// one stays held by a socket that is bound (without SO_REUSEADDR, so no one else can bind it)
// and never listens, so a connection there is always refused.
inline std::uint16_t closed_port() {
  static std::mutex lock;
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no loopback port to hold closed");
  std::lock_guard guard(lock);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

}  // namespace libp2p::test
