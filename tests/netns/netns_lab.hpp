#pragma once
// A NAT laboratory made of network namespaces, for hole punching tests:
//
//   host-a (192.168.71.2) -- nat-a [masquerade] --+
//                                                 +-- wan bridge 10.210.0.0/24 -- relay (10.210.0.1)
//   host-b (192.168.72.2) -- nat-b [masquerade] --+
//
// nat-a is 10.210.0.2 and nat-b 10.210.0.3 on the wan side. Each NAT drops what arrives
// unsolicited from the wan (it neither answers nor forwards), as home routers do, so a
// TCP connection between the hosts only comes about by simultaneous open. Only private
// addresses are used and no namespace has a route off the machine. Everything is removed
// when the lab is destroyed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorsel::netns {

enum class Node { host_a, nat_a, host_b, nat_b, relay };

inline constexpr const char* kRelayIp = "10.210.0.1";
inline constexpr const char* kNatAIp = "10.210.0.2";
inline constexpr const char* kNatBIp = "10.210.0.3";
inline constexpr const char* kHostAIp = "192.168.71.2";
inline constexpr const char* kHostBIp = "192.168.72.2";

// A program running in a namespace; its stdout is collected.
class Process {
 public:
  Process(int pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads stdout until a line containing `needle` arrives; the line, or nothing on
  // end of output or time-out.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds limit);
  // Waits for the exit (killing the program after `limit`) and returns its status; the
  // output read so far stays in output().
  int wait(std::chrono::milliseconds limit);
  // Asks the program to end (SIGTERM), then waits as wait() does.
  int stop(std::chrono::milliseconds limit);
  const std::string& output() const { return out_; }

 private:
  bool read_more(std::chrono::milliseconds limit);
  int pid_;
  int out_fd_;
  std::string out_;
  std::optional<int> status_;
};

class NatLab {
 public:
  // Builds the lab; the reason on failure (not root, no ip or iptables, no namespaces).
  static std::unique_ptr<NatLab> create(std::string& why_not);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& name(Node n) const;
  // Starts `argv` inside the namespace of `n`.
  std::unique_ptr<Process> spawn(Node n, const std::vector<std::string>& argv) const;
  // Runs a shell-free command inside `n`; true on exit status 0.
  bool run(Node n, const std::vector<std::string>& argv) const;

 private:
  explicit NatLab(std::string prefix);
  bool build(std::string& why_not);
  std::string prefix_;
  std::vector<std::string> names_;
  std::vector<std::string> created_;
};

}  // namespace vorsel::netns
