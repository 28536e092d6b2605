// Stand-in relay for the lab: accepts the listening node on RESERVE_PORT, then the dialling
// node on CONNECT_PORT, and copies bytes between the two until either side ends.
//   splice_relay RESERVE_PORT CONNECT_PORT

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: splice_relay RESERVE_PORT CONNECT_PORT\n"), 2;
  int lr = listener(std::atoi(argv[1])), lc = listener(std::atoi(argv[2]));
  if (lr < 0 || lc < 0) return std::perror("listen"), 1;
  std::printf("listening\n");
  std::fflush(stdout);
  int r = accept(lr, nullptr, nullptr);
  std::printf("reserved\n");
  std::fflush(stdout);
  int c = accept(lc, nullptr, nullptr);
  std::printf("circuit\n");
  std::fflush(stdout);
  pollfd p[2] = {{r, POLLIN, 0}, {c, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (poll(p, 2, -1) < 0) return 1;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t off = 0; off < n;) {
        auto w = write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return 0;
        off += w;
      }
    }
  }
}
