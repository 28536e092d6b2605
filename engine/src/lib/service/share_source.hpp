#pragma once
// The file a share reads. Only a regular file is opened: a FIFO would block the share and a
// device would never end. It is read at exactly the size that the limit and quota checks
// saw, and once read it must still hold that many bytes with the same modification time, so
// the manifest describes the bytes its chunks were cut from.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/stat.h>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/service/file_io.hpp"

namespace vorsel {

inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::string_view kFileChangedText = "file changed while it was read";

class ShareSource {
 public:
  // `checked`: the path's metadata (symbolic links followed) that the share's checks used.
  // A folder fails with the system's "Is a directory" text, any other kind that is not a
  // regular file with kNotRegularFileText, a path that now names another file or one whose
  // size or time differs with kFileChangedText.
  static Result<ShareSource> open(const std::filesystem::path& path, const struct ::stat& checked);

  std::uint64_t size() const { return size_; }

  // Fills `buf` with the next bytes, or as many as are left of size(); 0 once all are read.
  // A file that ends early fails with kFileChangedText.
  Result<std::size_t> read(std::span<std::uint8_t> buf);

  // After the last byte: fails with kFileChangedText if the file holds more bytes than
  // size(), or its size or modification time is no longer the checked one.
  Result<void> confirm_unchanged();

 private:
  ShareSource(PosixFile file, const struct ::stat& checked);

  PosixFile file_;
  struct ::stat checked_;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace vorsel
