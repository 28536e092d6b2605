#pragma once
// An address on 127.0.0.1 where a TCP connect neither succeeds nor fails: a listening socket
// that never accepts, its accept queue filled at the start. The kernel then drops every
// further SYN, so a dial there waits as it would for a host that drops packets, until the
// dialler's own time-out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::test {

class BlackholeListener {
 public:
  BlackholeListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0)
      throw std::runtime_error("blackhole: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue: connects complete until it is full, then one hangs.
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("blackhole: the accept queue never filled");
  }
  ~BlackholeListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;

  uint16_t port() const noexcept { return port_; }
  Multiaddr address() const { return Multiaddr::from_tcp("127.0.0.1", port_); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace libp2p::test
