#pragma once
// The scope of the local-file scheme: only files inside the running engine's downloads
// folder, compared by canonical path components, so a sibling "downloads-x" or a symbolic
// link pointing out of the folder stays outside. Empty (nothing in scope) until set.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace vorsel::desktop::shell {

class LocalFileScope {
 public:
  enum class Verdict { allowed, forbidden, not_found };
  struct Decision {
    Verdict verdict;
    std::filesystem::path path;  // canonical, when allowed
  };

  LocalFileScope() = default;
  // A copy of the scope as it stands (for work handed to another thread).
  LocalFileScope(const LocalFileScope& other);
  LocalFileScope& operator=(const LocalFileScope&) = delete;

  // Sets the folder; one that can't be made canonical leaves nothing in scope.
  void set_root(const std::filesystem::path& folder);
  std::optional<std::filesystem::path> root() const;

  // `decoded` is the request's path already percent-decoded: an absolute path on disk.
  Decision check(std::string_view decoded) const;

  // The check by the path's text alone, with no file-system call: false for a path that
  // check() would refuse whatever is on disk (relative, "..", NUL, outside the folder as
  // given and as resolved). True says only that check() must decide.
  bool may_hold(std::string_view decoded) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> root_;
  std::optional<std::filesystem::path> given_root_;  // as set, made absolute and normal
};

// The path part of an "asset://localhost/<encoded path>" URL, decoded; null when malformed.
std::optional<std::string> local_file_path_from_uri(std::string_view uri);

}  // namespace vorsel::desktop::shell
