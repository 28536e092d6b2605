/*
 * Reads and writes the stored PersistedConfig with plain POSIX calls and turns failures into error
 * texts. A caller first gets the path from config_path, which creates the folder, and passes it on
 * to the other functions. Both readers fetch the bytes through read_all and parse them with
 * persisted_config_from_text; read_stored_config reports a damaged file, while
 * read_config_for_reset turns every failure into nullopt.
 */
#include "apps/desktop/native/config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "apps/desktop/native/config/config_reader.hpp"

namespace vorsel::desktop {
namespace {

// The whole file as bytes, or the OS error number.
std::expected<std::string, int> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Returns 0 or the errno value. A write may take only part of the data, so the loop goes on with
// the rest.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

Result<std::filesystem::path> config_path(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return fail("unknown path");
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return fail(os_error_text(ec));
  return app_data_dir / kConfigFileName;
}

Result<std::optional<PersistedConfig>> read_stored_config(const std::filesystem::path& path) {
  // A link whose target is gone counts as no file, since the check follows links.
  if (!exists_following_links(path)) return std::optional<PersistedConfig>{};
  auto bytes = read_all(path);
  if (!bytes) return fail(os_error_text(bytes.error()));
  auto config = persisted_config_from_text(*bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<PersistedConfig>(std::move(*config));
}

Result<void> write_stored_config(const std::filesystem::path& path, const PersistedConfig& config) {
  static std::atomic<unsigned> counter{0};
  const std::string text = persisted_config_to_pretty(config);
  std::filesystem::path temp = path;
  // The process id and the counter keep writers in other processes or threads from sharing a
  // temporary file.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  int err = write_all(fd, text);
  // Flushed before the rename, so that the final name does not come to stand for content not yet
  // on disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The file is closed even after an earlier error, and the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

std::optional<PersistedConfig> read_config_for_reset(const std::filesystem::path& path) {
  // A missing file needs no check of its own: the open fails and gives nullopt too.
  auto bytes = read_all(path);
  if (!bytes) return std::nullopt;
  auto config = persisted_config_from_text(*bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace vorsel::desktop
