#pragma once
// Plain POSIX file access with the operating system's error texts.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <sys/stat.h>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel {

class PosixFile {
 public:
  static Result<PosixFile> open_read(const std::filesystem::path& path);
  // Opening does not wait (a FIFO without a writer opens at once); reads of a regular file
  // ignore the flag, those of a FIFO or device may then find nothing yet.
  static Result<PosixFile> open_read_without_waiting(const std::filesystem::path& path);
  static Result<PosixFile> create_truncate(const std::filesystem::path& path);
  // Opens (creating it if need be) a file that this process then owns alone: it holds an
  // exclusive lock on it for as long as it is open, and the file is emptied. Fails at once,
  // with code Errc::limit_reached, while another owner holds it; nothing of the file is then
  // changed. Readable and writable.
  static Result<PosixFile> create_owned(const std::filesystem::path& path);
  PosixFile(PosixFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PosixFile& operator=(PosixFile&& other) noexcept;
  ~PosixFile();

  // Fills `buf` unless the file ends first; returns how many bytes were read.
  Result<std::size_t> read_full(std::span<std::uint8_t> buf);
  // The open file's own metadata (fstat).
  Result<struct ::stat> metadata() const;
  Result<void> write_all(std::span<const std::uint8_t> data);
  // Reads at `offset` until `buf` is full or the file ends; returns how many bytes were read.
  Result<std::size_t> read_full_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Writes all of `data` at `offset`, leaving the file position alone; several threads may
  // write disjoint ranges of one file at once.
  Result<void> write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) const;
  // Cuts (or extends with zeros) the file to `size` bytes.
  Result<void> truncate(std::uint64_t size) const;
  // Starts writing the range to the device without waiting for it, so that a later sync()
  // has less left to wait for.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;
  Result<void> sync();
  Result<void> close();

 private:
  explicit PosixFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

Result<libp2p::Bytes> read_whole_file(const std::filesystem::path& path);
// The path exists (following symbolic links), as far as its metadata can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace vorsel
