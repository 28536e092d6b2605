#include "engine/src/lib/content_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/index_ledger.hpp"
#include "engine/src/lib/log.hpp"
#include "engine/src/lib/log_throttle.hpp"
#include "engine/src/lib/store_temp_files.hpp"

namespace fs = std::filesystem;

namespace vorsel {
namespace {

// Two index updates must never interleave (shares and the gossip loop both write).
std::mutex g_index_lock;
// The token files of the index folder last written, under g_index_lock.
IndexLedger g_index_ledger;
// Titles come from peers too, so the warning for a keyword too long to file is throttled.
log::Throttle g_long_keyword_log;

// Longest file name the usual file systems accept.
constexpr std::size_t kMaxFileName = 255;

std::string token_for_log(const std::string& t) {
  return t.size() <= 40 ? t : t.substr(0, 40) + "... (" + std::to_string(t.size()) + " characters)";
}

}  // namespace

Result<libp2p::Bytes> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  libp2p::Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<void> check_id(std::string_view id) {
  if (id.size() != 64) return fail("invalid id length: expected 64, got " + std::to_string(id.size()));
  for (unsigned char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail("invalid id format: must be hex characters only");
  }
  return {};
}

std::vector<std::string> tokenize(std::string_view text) {
  // Full Unicode lower-casing maps only two characters outside ASCII onto ASCII letters:
  // the Kelvin sign (U+212A) onto k and the capital I with a dot above (U+0130) onto i and a
  // combining dot. Every other character outside ASCII, before or after lower-casing, ends
  // a token, so handling those two is the whole of the lower-casing step.
  std::vector<std::string> tokens;
  std::string current;
  auto end_token = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') current.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) current.push_back(static_cast<char>(c));
      else end_token();
      ++i;
      continue;
    }
    if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN -> k
      current.push_back('k');
      i += 3;
      continue;
    }
    if (text.substr(i, 2) == "\xC4\xB0") {  // I WITH DOT ABOVE -> i, then a combining dot
      current.push_back('i');
      end_token();
      i += 2;
      continue;
    }
    end_token();
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  end_token();
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

Result<std::uint64_t> dir_size(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return std::uint64_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec));
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto st = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (st.type() != fs::file_type::regular) continue;
    const auto size = it->file_size(ec);
    if (ec) return fail(os_error_text(ec));
    total += size;
  }
  if (ec) return fail(os_error_text(ec));
  return total;
}

std::uint64_t storage_in_use(const fs::path& data_dir) {
  std::uint64_t total = 0;
  for (const char* folder : {"chunks", "manifests", "index"}) total += dir_size(data_dir / folder).value_or(0);
  return total;
}

namespace {

// Writes all of `data` to `fd`; the operating system's error number, or 0.
int write_all(int fd, libp2p::BytesView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Closes a file whose bytes were all written: the operating system's error number, or 0. A
// network file system may only report a lost write here; an interrupted close has still
// released the file with everything written to it.
int close_written(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// Renames the whole file under `tmp` over `path`; `tmp` is removed when that fails.
Result<void> rename_into_place(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  return {};
}

// Through a name of its own in the folder: what a crash leaves under that name is removed at
// the next start (remove_stale_temp_files).
Result<void> write_through_temp_name(const fs::path& path, libp2p::BytesView data, std::atomic<std::uint64_t>& counter) {
  // A short name of its own, so a target name near the length limit still has a temporary.
  const fs::path tmp = path.parent_path() / atomic_temp_name(::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  if (const int e = write_all(fd, data); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  if (const int e = close_written(fd); e != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  return rename_into_place(tmp, path);
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, libp2p::BytesView data) {
  static std::atomic<std::uint64_t> counter{0};
  // A file without a name until it is whole: a crash at any point leaves nothing behind, and
  // a new name costs four calls (open, write, link, close). File systems without unnamed
  // files, a target name that is taken (replaced through a temporary name and a rename) and
  // a process without /proc take the longer way.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return write_through_temp_name(path, data, counter);
  if (const int e = write_all(fd, data); e != 0) {
    ::close(fd);
    return fail(os_error_text(e));
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // Linked before the close could tell of a lost write: the name goes again, since what
    // lies under a name is used as stored, and a failed write leaves nothing behind.
    if (const int e = close_written(fd); e != 0) {
      ::unlink(path.c_str());
      return fail(os_error_text(e));
    }
    return {};
  }
  const int link_error = errno;
  if (link_error != EEXIST && link_error != ENOENT) {
    ::close(fd);
    return fail(os_error_text(link_error));
  }
  // Under a temporary name first, then renamed over the target.
  const fs::path tmp = folder / atomic_temp_name(::getpid(), counter.fetch_add(1));
  const bool linked = ::linkat(AT_FDCWD, self, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
  const int e = errno;
  const int closed = close_written(fd);
  if (!linked) {
    // No /proc to name the open file by: written again the long way.
    if (e == ENOENT) return write_through_temp_name(path, data, counter);
    return fail(os_error_text(e));
  }
  if (closed != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(closed));
  }
  return rename_into_place(tmp, path);
}

Result<void> check_index_entry(const SearchEntry& entry, const IndexLimits& limits) {
  if (entry.mime.size() > limits.max_mime_bytes)
    return fail("mime of " + std::to_string(entry.mime.size()) + " bytes exceeds " +
                std::to_string(limits.max_mime_bytes));
  for (unsigned char c : entry.mime)
    if (c < 0x20 || c > 0x7e) return fail("mime holds a byte that is not printable ASCII");
  return {};
}

Result<void> index_add(const fs::path& index_dir, const SearchEntry& entry, const IndexLimits& limits) {
  LIBP2P_CHECK(check_index_entry(entry, limits));
  std::lock_guard lock(g_index_lock);
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  if (ec) return fail(os_error_text(ec));
  LIBP2P_CHECK(g_index_ledger.open(index_dir));
  std::size_t filed = 0;
  for (const auto& token : tokenize(entry.title)) {
    if (filed == limits.max_tokens_per_entry) break;
    const std::string name = "kw_" + token + ".json";
    if (name.size() > kMaxFileName) {
      g_long_keyword_log.write(log::Level::warn, log::kEngine,
                               "[engine] keyword '" + token_for_log(token) +
                                   "' is too long for a local index file name, skipped");
      continue;
    }
    const fs::path file = index_dir / name;
    std::vector<SearchEntry> list;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(os_error_text(errno));
    } else {
      LIBP2P_TRY(auto bytes, read_file(file));
      if (auto parsed = search_entries_from_json(libp2p::as_string(bytes))) {
        list = std::move(*parsed);
      } else {
        log::warn(log::kEngine, "[engine] invalid JSON in local index '" + token + "': " + parsed.error().message());
      }
    }
    std::erase_if(list, [&](const SearchEntry& e) { return e.file_id == entry.file_id; });
    list.insert(list.begin(), entry);
    if (list.size() > kIndexCap) list.resize(kIndexCap);
    const std::string text = search_entries_to_json_pretty(list);
    LIBP2P_CHECK(write_file_atomic(file, libp2p::as_bytes(text)));
    ++filed;
    g_index_ledger.updated(name, text.size());
    const auto excess = g_index_ledger.take_excess(limits.max_token_files, limits.max_index_bytes, name);
    for (const auto& old : excess) (void)::unlink((index_dir / old).c_str());
    if (!excess.empty())
      log::debug(log::kEngine, "[engine] local index full: removed the " + std::to_string(excess.size()) +
                                   " least recently updated keyword file(s)");
  }
  return {};
}

ContentStore::ContentStore(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

fs::path ContentStore::chunks_dir() const { return data_dir_ / "chunks"; }
fs::path ContentStore::manifests_dir() const { return data_dir_ / "manifests"; }
fs::path ContentStore::index_dir() const { return data_dir_ / "index"; }
fs::path ContentStore::downloads_dir() const { return data_dir_ / "downloads"; }

fs::path ContentStore::chunk_path(std::string_view chunk_id) const {
  return chunks_dir() / (std::string(chunk_id) + ".bin");
}
fs::path ContentStore::manifest_path(std::string_view file_id) const {
  return manifests_dir() / (std::string(file_id) + ".json");
}

bool ContentStore::has_chunk(std::string_view chunk_id) const {
  if (!check_id(chunk_id)) return false;
  std::error_code ec;
  return fs::exists(chunk_path(chunk_id), ec);
}

Result<libp2p::Bytes> ContentStore::read_chunk(std::string_view chunk_id) const {
  LIBP2P_CHECK(check_id(chunk_id));
  return read_file(chunk_path(chunk_id));
}

Result<void> ContentStore::write_verified_chunk(std::string_view chunk_id, libp2p::BytesView data) const {
  LIBP2P_CHECK(check_id(chunk_id));
  if (blake3::digest_hex(data) != chunk_id) return fail("hash mismatch");
  std::error_code ec;
  fs::create_directories(chunks_dir(), ec);
  if (ec) return fail(os_error_text(ec));
  return write_file_atomic(chunk_path(chunk_id), data);
}

std::optional<Manifest> ContentStore::read_manifest(std::string_view file_id) const {
  if (!check_id(file_id)) return std::nullopt;
  auto bytes = read_file(manifest_path(file_id));
  if (!bytes) return std::nullopt;
  auto m = manifest_from_json(libp2p::as_string(*bytes));
  if (!m) return std::nullopt;
  return std::move(*m);
}

Result<void> ContentStore::write_manifest(const Manifest& m) const {
  LIBP2P_CHECK(check_id(m.file_id));
  std::error_code ec;
  fs::create_directories(manifests_dir(), ec);
  if (ec) return fail(os_error_text(ec));
  return write_file_atomic(manifest_path(m.file_id), libp2p::as_bytes(manifest_to_json_pretty(m)));
}

Result<std::uint64_t> ContentStore::storage_used() const { return storage_in_use(data_dir_); }

}  // namespace vorsel
