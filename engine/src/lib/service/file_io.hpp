#pragma once
// Plain POSIX file access with the operating system's error texts.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel {

class PosixFile {
 public:
  static Result<PosixFile> open_read(const std::filesystem::path& path);
  static Result<PosixFile> create_truncate(const std::filesystem::path& path);
  PosixFile(PosixFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PosixFile& operator=(PosixFile&& other) noexcept;
  ~PosixFile();

  // Fills `buf` unless the file ends first; returns how many bytes were read.
  Result<std::size_t> read_full(std::span<std::uint8_t> buf);
  Result<void> write_all(std::span<const std::uint8_t> data);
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
