/*
 * Builds and recognises the names of temporary files and clears leftovers from a folder. The
 * clean-up parses each file name back to a process id, skips names that do not parse or whose
 * process may still be writing, and deletes the rest if they are regular files. Building and
 * parsing must change together, or leftovers would no longer be recognised.
 */
#include "engine/src/lib/store_temp_files.hpp"

#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace vorsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".w";
constexpr std::string_view kSuffix = ".tmp";

// A decimal number as std::to_string writes it; nullopt when `text` is anything else or
// exceeds `max`.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that value * 10 + digit neither passes `max` nor wraps: with
    // max 25 and value 2, digit 5 gives 20 / 10 = 2 and passes, digit 6 gives 19 / 10 = 1 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool process_may_be_writing(pid_t pid) {
  if (pid == ::getpid()) return false;  // the start runs before this process writes to the store
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does,
  // under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string atomic_temp_name(pid_t pid, std::uint64_t n) {
  return std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(n) + std::string(kSuffix);
}

std::optional<pid_t> atomic_temp_owner(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = plain_decimal(name.substr(0, dash), static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()));
  const auto n = plain_decimal(name.substr(dash + 1), std::numeric_limits<std::uint64_t>::max());
  // Process id 0 is refused because kill would take it as the caller's own process group.
  if (!pid || *pid == 0 || !n) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto owner = atomic_temp_owner(it->path().filename().native());
    if (!owner || process_may_be_writing(*owner)) continue;
    std::error_code entry_ec;
    // The status of the entry itself, not of a link's target, so a symbolic link with a matching
    // name stays.
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace vorsel
