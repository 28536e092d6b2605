#include "engine/src/dht/descriptor_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace vorsel {

namespace {

// The kernel refuses a descriptor limit above fs.nr_open, even for an unlimited hard limit.
rlim_t kernel_descriptor_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return static_cast<rlim_t>(1) << 20;
}

}  // namespace

std::uint64_t descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1'024;
  if (r.rlim_cur == RLIM_INFINITY) return kernel_descriptor_ceiling();
  return r.rlim_cur;
}

std::uint64_t raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return descriptor_limit();
  rlim_t target = r.rlim_max;
  if (target == RLIM_INFINITY || target > kernel_descriptor_ceiling()) target = kernel_descriptor_ceiling();
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < target) {
    rlimit raised = r;
    raised.rlim_cur = target;
    (void)setrlimit(RLIMIT_NOFILE, &raised);  // a refusal leaves the limit as it was
  }
  return descriptor_limit();
}

}  // namespace vorsel
