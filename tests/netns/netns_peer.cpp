// A tiny TCP program run inside the lab's namespaces:
//   netns_peer serve PORT             accept one connection, print "peer IP:PORT", echo one line
//   netns_peer connect IP PORT        connect, send a line, print "reply ..." with the echo
//   netns_peer punch LPORT IP PORT    from local port LPORT (shared with a listener, as the
//                                     swarm does) connect to IP:PORT until it works, then
//                                     exchange a line and print "punched ..."
// Exit status 0 on success.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in endpoint(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int reusable_socket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  return fd;
}

bool send_line(int fd, const std::string& s) {
  std::string l = s + "\n";
  return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// Non-blocking connect bounded by `ms`; 0 or the errno.
int connect_within(int fd, const sockaddr_in& to, int ms) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int err = 0;
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, ms) != 1) {
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  } else if (rc != 0) {
    err = errno;
  }
  fcntl(fd, F_SETFL, fl);
  return err;
}

int serve(int port) {
  int l = reusable_socket();
  auto any = endpoint("0.0.0.0", port);
  if (bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(l, 4) != 0) return perror("listen"), 1;
  std::printf("listening\n");
  std::fflush(stdout);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int c = accept(l, reinterpret_cast<sockaddr*>(&from), &len);
  if (c < 0) return perror("accept"), 1;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  std::printf("peer %s:%d\n", ip, ntohs(from.sin_port));
  std::fflush(stdout);
  send_line(c, read_line(c));
  close(c);
  return 0;
}

int connect_once(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (int e = connect_within(fd, endpoint(ip, port), 3000); e != 0) {
    std::printf("connect failed: %s\n", std::strerror(e));
    return 1;
  }
  send_line(fd, "hello");
  std::printf("reply %s\n", read_line(fd).c_str());
  return 0;
}

int punch(int lport, const char* ip, int port) {
  // The listener on the same port is what a real node has; the punch must not need it.
  int l = reusable_socket();
  auto any = endpoint("0.0.0.0", lport);
  if (bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(l, 4) != 0) return perror("listen"), 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = reusable_socket();
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return perror("bind"), 1;
    int e = connect_within(fd, endpoint(ip, port), 3000);
    if (e == 0) {
      char self[32];
      std::snprintf(self, sizeof self, "from-%d", lport);
      send_line(fd, self);
      std::printf("punched %s\n", read_line(fd).c_str());
      return 0;
    }
    close(fd);
    usleep(100 * 1000);
  }
  std::printf("punch failed\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(std::atoi(argv[2]));
  if (mode == "connect" && argc == 4) return connect_once(argv[2], std::atoi(argv[3]));
  if (mode == "punch" && argc == 5) return punch(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: netns_peer serve PORT | connect IP PORT | punch LPORT IP PORT\n");
  return 2;
}
