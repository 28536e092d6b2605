/*
 * Runs commands as child processes and uses them to set up, drive and tear down a small network of
 * namespaces. Configuration steps go through run_quiet, which blocks until the command ends and
 * yields its exit status, while spawn returns a Process whose output is collected through a pipe.
 * create checks the prerequisites, clears leftovers and then calls build, which stops at the first
 * failing step. Each namespace is recorded once it exists, so the destructor can also undo a
 * half-built lab.
 */
#include "tests/netns/netns_lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace vorsel::netns {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawnp with stdout (and stderr) on a pipe; -1 pid on failure.
std::pair<int, int> start(const std::vector<std::string>& argv, bool quiet) {
  // Both pipe ends are close-on-exec, so the child keeps only the copies made by dup2, which do
  // not carry the flag. The parent must also close its write end, or reading would never reach end
  // of file.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (quiet)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

// Output is drained to end of file before waitpid, so a talkative command cannot block on a full
// pipe. The result is -1 if the command could not be started or died from a signal.
int run_quiet(const std::vector<std::string>& argv) {
  auto [pid, fd] = start(argv, true);
  if (pid < 0) return -1;
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> in_ns(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Labs of test runs that were killed before their clean-up: their pid is gone.
void remove_stale_labs() {
  // With an error code passed in, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    auto n = e.path().filename().string();
    if (n.rfind("vsl", 0) != 0) continue;
    auto dash = n.find('-');
    if (dash == std::string::npos) continue;
    // For "vsl4242-host-a" the dash is at index 7, so four characters from index 3 give pid 4242.
    // Signal 0 only tests for existence, and only ESRCH proves that the owner is gone.
    int pid = std::atoi(n.substr(3, dash - 3).c_str());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_quiet({"ip", "netns", "del", n});
  }
}

}  // namespace

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its pid is still ours to signal.
  // After reaping, the number could belong to another process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// False means time-out, error or end of output; in the last case out_fd_ becomes -1 and later
// calls return at once.
bool Process::read_more(std::chrono::milliseconds limit) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[1024];
  auto n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Process::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Every call scans the collected output from its start, so a line matched earlier can match
  // again. Text after the last newline is not tested until its newline arrives.
  size_t from = 0;
  for (;;) {
    for (auto nl = out_.find('\n', from); nl != std::string::npos; nl = out_.find('\n', from)) {
      auto line = out_.substr(from, nl - from);
      from = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    // The remaining time is recomputed for each read, so limit bounds the whole call however many
    // chunks arrive.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !read_more(left)) return std::nullopt;
  }
}

int Process::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Collects what was still in the pipe at exit. A silence of 50 ms also ends this, in case
      // another process holds the write end open.
      while (read_more(std::chrono::milliseconds(50))) {
      }
      // Death by signal follows the shell convention: SIGTERM, number 15, gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return *status_;
    }
    read_more(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // A time-out is stored as -1, so later calls return it without waiting on the reaped pid.
  status_ = -1;
  return -1;
}

int Process::stop(std::chrono::milliseconds limit) {
  if (!status_) ::kill(pid_, SIGTERM);
  return wait(limit);
}

NatLab::NatLab(std::string prefix) : prefix_(std::move(prefix)) {
  // The order must match enum Node, because name() uses the enum value as the index.
  for (const char* n : {"host-a", "nat-a", "host-b", "nat-b", "relay"}) names_.push_back(prefix_ + n);
}

const std::string& NatLab::name(Node n) const { return names_.at(static_cast<size_t>(n)); }

std::unique_ptr<NatLab> NatLab::create(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "network namespaces need root";
    return nullptr;
  }
  if (run_quiet({"ip", "-V"}) != 0 || run_quiet({"iptables", "--version"}) != 0) {
    why_not = "the ip and iptables programs are needed";
    return nullptr;
  }
  remove_stale_labs();
  // The pid keeps labs of parallel test runs apart.
  std::unique_ptr<NatLab> lab(new NatLab("vsl" + std::to_string(::getpid()) + "-"));
  // On failure the unique_ptr destroys the lab, which deletes the namespaces made so far.
  if (!lab->build(why_not)) return nullptr;
  return lab;
}

bool NatLab::run(Node n, const std::vector<std::string>& argv) const { return run_quiet(in_ns(name(n), argv)) == 0; }

// A non-null result only means that ip was started; if argv cannot be run, that shows in the exit
// status. Stderr is collected along with stdout.
std::unique_ptr<Process> NatLab::spawn(Node n, const std::vector<std::string>& argv) const {
  auto [pid, fd] = start(in_ns(name(n), argv), false);
  if (pid < 0) return nullptr;
  return std::make_unique<Process>(pid, fd);
}

bool NatLab::build(std::string& why_not) {
  const std::string wan = prefix_ + "wan";
  auto step = [&](const std::vector<std::string>& argv) {
    if (run_quiet(argv) == 0) return true;
    why_not = "cannot build the namespaces (";
    for (const auto& a : argv) why_not += a + " ";
    // Replaces the trailing space, giving for example "(ip netns add vsl4242-wan)".
    why_not.back() = ')';
    return false;
  };
  for (const auto& ns : {names_[0], names_[1], names_[2], names_[3], names_[4], wan}) {
    if (!step({"ip", "netns", "add", ns})) return false;
    created_.push_back(ns);
    if (!step({"ip", "-n", ns, "link", "set", "lo", "up"})) return false;
  }
  const auto& ha = name(Node::host_a);
  const auto& na = name(Node::nat_a);
  const auto& hb = name(Node::host_b);
  const auto& nb = name(Node::nat_b);
  const auto& relay = name(Node::relay);
  // One veth pair: `a_if` in namespace a, `b_if` in namespace b.
  auto link = [&](const std::string& a, const std::string& a_if, const std::string& b, const std::string& b_if) {
    // The peer end is created directly in b, so names such as eth0 can repeat across namespaces.
    // Both ends must be up to carry traffic.
    return step({"ip", "-n", a, "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b}) &&
           step({"ip", "-n", a, "link", "set", a_if, "up"}) && step({"ip", "-n", b, "link", "set", b_if, "up"});
  };
  auto addr = [&](const std::string& ns, const std::string& cidr, const std::string& dev) {
    return step({"ip", "-n", ns, "addr", "add", cidr, "dev", dev});
  };
  // Order matters: br0 must exist before ports join it, and a host needs its own /24 address
  // before its gateway counts as reachable.
  bool ok = step({"ip", "-n", wan, "link", "add", "br0", "type", "bridge"}) &&
            step({"ip", "-n", wan, "link", "set", "br0", "up"}) &&
            link(relay, "eth0", wan, "p-relay") && link(na, "wan0", wan, "p-nat-a") && link(nb, "wan0", wan, "p-nat-b") &&
            step({"ip", "-n", wan, "link", "set", "p-relay", "master", "br0"}) &&
            step({"ip", "-n", wan, "link", "set", "p-nat-a", "master", "br0"}) &&
            step({"ip", "-n", wan, "link", "set", "p-nat-b", "master", "br0"}) &&
            addr(relay, std::string(kRelayIp) + "/24", "eth0") && addr(na, std::string(kNatAIp) + "/24", "wan0") &&
            addr(nb, std::string(kNatBIp) + "/24", "wan0") && link(ha, "eth0", na, "lan0") && link(hb, "eth0", nb, "lan0") &&
            addr(ha, std::string(kHostAIp) + "/24", "eth0") && addr(na, "192.168.71.1/24", "lan0") &&
            addr(hb, std::string(kHostBIp) + "/24", "eth0") && addr(nb, "192.168.72.1/24", "lan0") &&
            step({"ip", "-n", ha, "route", "add", "default", "via", "192.168.71.1"}) &&
            step({"ip", "-n", hb, "route", "add", "default", "via", "192.168.72.1"});
  if (!ok) return false;
  for (const auto& nat : {na, nb}) {
    auto ipt = [&](std::vector<std::string> rule) {
      rule.insert(rule.begin(), "iptables");
      return step(in_ns(nat, rule));
    };
    // iptables takes the first matching rule, so ACCEPT for known connections must precede DROP. A
    // packet from the wan passes only if it belongs to a flow conntrack already knows, such as one
    // a host opened outwards. INPUT needs the same pair, because a packet to the NAT's own address
    // without a mapping is delivered locally, and a reset sent in reply would end the other side's
    // attempt.
    ok = step(in_ns(nat, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) &&
         ipt({"-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"}) &&
         ipt({"-A", "FORWARD", "-i", "wan0", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}) &&
         ipt({"-A", "FORWARD", "-i", "wan0", "-j", "DROP"}) &&
         ipt({"-A", "INPUT", "-i", "wan0", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}) &&
         ipt({"-A", "INPUT", "-i", "wan0", "-j", "DROP"});
    if (!ok) return false;
  }
  return true;
}

NatLab::~NatLab() {
  // Deleting a namespace name does not end programs inside it; they keep the namespace alive until
  // they exit.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) run_quiet({"ip", "netns", "del", *it});
}

}  // namespace vorsel::netns
