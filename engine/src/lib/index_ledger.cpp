/*
 * Keeps two maps of the same files in step, one from name to size and age, one from age to name,
 * so the oldest file is found without a scan. open lists the folder and feeds the files, oldest
 * first, through updated, the path that later writes take too. take_excess drops entries from the
 * old end, and the byte total follows each change.
 */
#include "engine/src/lib/index_ledger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace vorsel {

// Prefix and suffix take 8 characters, so the token cannot be empty: kw_.json is refused,
// kw_a.json passes.
bool is_index_file_name(std::string_view name) {
  return name.size() > 8 && name.starts_with("kw_") && name.ends_with(".json");
}

void IndexLedger::clear() {
  files_.clear();
  by_age_.clear();
  next_age_ = 0;
  bytes_ = 0;
}

Result<void> IndexLedger::open(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  // Path, device and inode must all match, so a folder made anew under the same path with another
  // inode is listed again.
  if (folder == folder_ && st.st_dev == device_ && st.st_ino == inode_) return {};

  clear();
  folder_ = folder;
  device_ = st.st_dev;
  inode_ = st.st_ino;

  struct Found {
    std::int64_t sec, nsec;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_index_file_name(name)) continue;
    struct stat f {};
    if (::lstat(it->path().c_str(), &f) != 0 || !S_ISREG(f.st_mode)) continue;
    found.push_back({f.st_mtim.tv_sec, f.st_mtim.tv_nsec, std::move(name), static_cast<std::uint64_t>(f.st_size)});
  }
  if (ec) {
    folder_.clear();  // listed again next time
    clear();
    return fail(os_error_text(ec));
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.sec, a.nsec, a.name) < std::tie(b.sec, b.nsec, b.name); });
  for (auto& f : found) updated(f.name, f.size);
  return {};
}

void IndexLedger::updated(const std::string& name, std::uint64_t size) {
  auto [it, added] = files_.try_emplace(name);
  if (!added) {
    // The old age and size go first, or the name would stand in by_age_ twice and its bytes count
    // twice.
    by_age_.erase(it->second.age);
    bytes_ -= it->second.size;
  }
  it->second = Entry{size, next_age_++};
  by_age_.emplace(it->second.age, name);
  bytes_ += size;
}

std::vector<std::string> IndexLedger::take_excess(std::size_t max_files, std::uint64_t max_bytes,
                                                  const std::string& keep) {
  std::vector<std::string> out;
  auto it = by_age_.begin();
  while ((files_.size() > max_files || bytes_ > max_bytes) && it != by_age_.end()) {
    // With max_bytes 100 and a kept file of 150 bytes, the others are dropped and the loop stops
    // at the end of by_age_, still over the cap.
    if (it->second == keep) {
      ++it;
      continue;
    }
    auto f = files_.find(it->second);
    bytes_ -= f->second.size;
    files_.erase(f);
    out.push_back(std::move(it->second));
    it = by_age_.erase(it);
  }
  return out;
}

}  // namespace vorsel
