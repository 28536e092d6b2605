#pragma once
// What the local keyword index holds on disk: its token files, least recently updated first,
// with their sizes. index_add keeps the files under their caps with it, without listing the
// folder at every call. It is built from one listing of the folder (ages from the files'
// modification times) and built again when the folder was replaced, for instance after a
// reset deleted it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/src/lib/error.hpp"

namespace vorsel {

class IndexLedger {
 public:
  // Makes the ledger describe `folder` (which exists); lists it only when it is another
  // folder than last time.
  Result<void> open(const std::filesystem::path& folder);

  // The token file `name` was written with `size` bytes: it is now the newest.
  void updated(const std::string& name, std::uint64_t size);

  // The oldest files to remove so that at most `max_files` files and `max_bytes` bytes stay,
  // taken out of the ledger; `keep` is never among them.
  std::vector<std::string> take_excess(std::size_t max_files, std::uint64_t max_bytes, const std::string& keep);

  std::size_t files() const noexcept { return files_.size(); }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t age = 0;  // higher is newer
  };

  void clear();

  std::filesystem::path folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::unordered_map<std::string, Entry> files_;
  std::map<std::uint64_t, std::string> by_age_;
  std::uint64_t next_age_ = 0;
  std::uint64_t bytes_ = 0;
};

// A token file of the index: "kw_" + token + ".json".
bool is_index_file_name(std::string_view name);

}  // namespace vorsel
