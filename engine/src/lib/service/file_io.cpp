/*
 * Wraps one POSIX descriptor in a move-only owner whose calls report failures as a Result holding
 * the system's error text. The static open functions produce the owner, reads share one loop and
 * the two write functions each run their own, so callers never have to handle short transfers or
 * interrupted calls. The descriptor is the only state, with -1 meaning that nothing is held. The
 * destructor closes without reporting, so a writer that needs to hear of a late error has to call
 * sync() and close() itself.
 */
#include "engine/src/lib/service/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vorsel {
namespace {

// Reads with `read` (given the bytes read so far) until `buf` is full or the file ends.
template <class Read>
Result<std::size_t> fill(std::span<std::uint8_t> buf, Read read) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = read(got);
    // A signal that arrives before any byte is transferred gives EINTR; the same read is then
    // repeated, since nothing was consumed.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // End of file is not an error: with a 100-byte buffer and 70 bytes left, the first read gives
    // 70, the next 0, and the result is 70.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<PosixFile> PosixFile::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return PosixFile(fd);
}

Result<PosixFile> PosixFile::open_read_without_waiting(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal opened through this path from becoming the process's controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return PosixFile(fd);
}

Result<PosixFile> PosixFile::create_truncate(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  return PosixFile(fd);
}

Result<PosixFile> PosixFile::create_owned(const std::filesystem::path& path) {
  // A lock on the open file, not on the name: the name may meanwhile have been renamed away
  // (by the owner that finished), so the lock counts only while the name still leads to it.
  for (int tries = 0; tries < 8; ++tries) {
    // O_TRUNC is left out on purpose: it would empty the file before the lock is tried, destroying
    // the data of an owner still writing it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    // From here the object owns the descriptor, so each return or retry below closes it and
    // thereby drops the lock.
    PosixFile file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return libp2p::fail(libp2p::Errc::limit_reached, "file is in use by another writer");
      return fail(os_error_text(errno));
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0) return fail(os_error_text(errno));
    // Device and inode together identify a file, so equal pairs show that the name still leads to
    // the locked one.
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
      continue;  // renamed away meanwhile: what we hold is no longer this name
    LIBP2P_CHECK(file.truncate(0));
    return file;
  }
  return fail("file keeps being replaced while it is opened");
}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PosixFile::read_full(std::span<std::uint8_t> buf) {
  return fill(buf, [&](std::size_t got) { return ::read(fd_, buf.data() + got, buf.size() - got); });
}

Result<std::size_t> PosixFile::read_full_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  return fill(buf, [&](std::size_t got) {
    return ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
  });
}

Result<struct ::stat> PosixFile::metadata() const {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return st;
}

Result<void> PosixFile::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on from `done`; after an error the
    // bytes already written stay in the file.
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> PosixFile::write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> PosixFile::truncate(std::uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(os_error_text(errno));
  return {};
}

void PosixFile::start_writeback(std::uint64_t offset, std::uint64_t length) const {
  // Only a hint: a file system without it writes the range back at the sync instead.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> PosixFile::sync() {
  if (::fsync(fd_) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> PosixFile::close() {
  // The member is cleared before closing, so the destructor cannot close the same number again
  // after the system has reused it. A second call finds -1 and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<libp2p::Bytes> read_whole_file(const std::filesystem::path& path) {
  auto file = PosixFile::open_read(path);
  if (!file) return std::unexpected(std::move(file).error());
  libp2p::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = file->read_full(buf);
    if (!n) return std::unexpected(std::move(n).error());
    out.insert(out.end(), buf, buf + *n);
    // read_full comes back short only at the end of the file, so a short count ends the loop. A
    // file of exactly 65536 bytes takes a second round that reads 0.
    if (*n < sizeof buf) break;
  }
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorsel
