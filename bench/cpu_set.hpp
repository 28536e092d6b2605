#pragma once
// The CPUs a benchmark runs on: both sides of a comparison run on the same set, and the
// figures say which. VORSEL_BENCH_CPUS ("4-7", "0,2,4-5") pins the whole process (and so
// every process it starts); without it the set is the one the process was started with.

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorsel::bench {

// "0-3,6": the CPUs in `set`, runs written as ranges.
inline std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (last > c) out += '-' + std::to_string(last);
    c = last;
  }
  return out;
}

inline cpu_set_t current_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  return set;
}

inline std::string current_cpu_list() { return cpu_list(current_cpus()); }

// "4-7" or "0,2,4-5"; nothing for text of another form or an empty set.
inline std::optional<cpu_set_t> parse_cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < text.size()) {
    char* end = nullptr;
    const long first = std::strtol(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at) return std::nullopt;
    long last = first;
    if (*end == '-') {
      const char* from = end + 1;
      last = std::strtol(from, &end, 10);
      if (end == from) return std::nullopt;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    at = static_cast<std::size_t>(end - text.c_str());
    if (at < text.size() && text[at] != ',') return std::nullopt;
    if (at < text.size()) ++at;
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

// Every thread of this process on `set`; threads and processes started later inherit it.
inline bool pin_process(const cpu_set_t& set) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (::sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
  }
  ::closedir(tasks);
  return ok;
}

// VORSEL_BENCH_CPUS applied to the process, if set; false when set but not applicable.
inline bool pin_to_requested_cpus() {
  const char* wanted = std::getenv("VORSEL_BENCH_CPUS");
  if (!wanted || !*wanted) return true;
  const auto set = parse_cpu_list(wanted);
  return set && pin_process(*set);
}

// The first `n` CPUs of `set` (all of them when it has no more).
inline cpu_set_t first_cpus(const cpu_set_t& set, int n) {
  cpu_set_t out;
  CPU_ZERO(&out);
  for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&out) < n; ++c)
    if (CPU_ISSET(c, &set)) CPU_SET(c, &out);
  return out;
}

}  // namespace vorsel::bench
