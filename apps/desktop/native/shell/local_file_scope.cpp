/*
 * Judges whether a requested path lies in one folder, and extracts that path from a scheme URL.
 * set_root stores the folder in two spellings, resolved and as given; check asks the file system
 * for the final verdict, while may_hold looks at the text alone and can only rule a path out. Both
 * spellings sit behind one mutex, so the folder can change while other threads ask. While no
 * folder is stored, check forbids every path.
 */
#include "apps/desktop/native/shell/local_file_scope.hpp"

#include <system_error>

#include "apps/desktop/native/shell/percent_encoding.hpp"

namespace vorsel::desktop::shell {
namespace fs = std::filesystem;
namespace {

// True when `inner` has every component of `outer` and at least one more.
bool strictly_inside(const fs::path& outer, const fs::path& inner) {
  // Walks whole components, not characters: for outer "/d", inner "/d/a" has "a" left over and
  // passes, "/d-x/a" differs at the second component, and "/d" itself has nothing left over and
  // fails.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

}  // namespace

LocalFileScope::LocalFileScope(const LocalFileScope& other) {
  // Only the source needs its lock, since no other thread can know the object still being built.
  std::lock_guard lock(other.mutex_);
  root_ = other.root_;
  given_root_ = other.given_root_;
}

void LocalFileScope::set_root(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  std::error_code absolute_ec;
  fs::path given = fs::absolute(folder, absolute_ec).lexically_normal();
  // Taken after the file-system calls, so a slow disk does not hold up threads reading the roots.
  std::lock_guard lock(mutex_);
  // Both roots are cleared together, so a failed call also drops the folder set earlier.
  if (ec || absolute_ec || canonical.empty()) {
    root_.reset();
    given_root_.reset();
  } else {
    root_ = std::move(canonical);
    given_root_ = std::move(given);
  }
}

std::optional<fs::path> LocalFileScope::root() const {
  std::lock_guard lock(mutex_);
  return root_;
}

LocalFileScope::Decision LocalFileScope::check(std::string_view decoded) const {
  const Decision forbidden{Verdict::forbidden, {}};
  if (decoded.find('\0') != std::string_view::npos) return forbidden;
  const fs::path requested{std::string(decoded)};
  if (!requested.is_absolute()) return forbidden;
  for (const auto& part : requested)
    if (part == "..") return forbidden;

  // A copy taken under the lock, so the whole check uses one folder even if set_root runs
  // meanwhile.
  const auto scope = root();
  if (!scope) return forbidden;

  std::error_code ec;
  fs::path canonical = fs::canonical(requested, ec);
  if (!ec) {
    if (!strictly_inside(*scope, canonical)) return forbidden;
    // A directory or other special file inside the folder is reported as missing, not as
    // forbidden.
    if (!fs::is_regular_file(canonical, ec)) return {Verdict::not_found, {}};
    return {Verdict::allowed, std::move(canonical)};
  }
  // Missing: whether it would be inside decides between 404 and 403.
  fs::path weak = fs::weakly_canonical(requested, ec);
  // weakly_canonical resolves the part that exists: with root "/d", a missing "/d/x" gives
  // not_found and a missing "/e/x" gives forbidden.
  if (ec || !strictly_inside(*scope, weak)) return forbidden;
  return {Verdict::not_found, {}};
}

bool LocalFileScope::may_hold(std::string_view decoded) const {
  if (decoded.find('\0') != std::string_view::npos) return false;
  const fs::path requested{std::string(decoded)};
  if (!requested.is_absolute()) return false;
  for (const auto& part : requested)
    if (part == "..") return false;
  const fs::path normal = requested.lexically_normal();
  std::lock_guard lock(mutex_);
  if (!root_) return false;
  // A folder given through a symbolic link may be requested by the link's own path, which matches
  // the resolved root only once links are followed, so either spelling will do.
  return strictly_inside(*root_, normal) || (given_root_ && strictly_inside(*given_root_, normal));
}

std::optional<std::string> local_file_path_from_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  uri.remove_prefix(kPrefix.size());
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  uri = uri.substr(0, uri.find_first_of("?#"));
  return percent_decode(uri);
}

}  // namespace vorsel::desktop::shell
