/*
 * Ties every byte a share reads to one stat result taken before the file was opened. open()
 * compares the opened descriptor with that stat, read() hands out bytes until left_ reaches zero,
 * and confirm_unchanged() belongs after the last read, because it fails while left_ is above zero.
 */
#include "engine/src/lib/service/share_source.hpp"

#include <cerrno>
#include <string>

namespace vorsel {

namespace {

std::unexpected<Error> changed() { return fail(std::string(kFileChangedText)); }

bool same_content_stamp(const struct ::stat& a, const struct ::stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

ShareSource::ShareSource(PosixFile file, const struct ::stat& checked)
    : file_(std::move(file)),
      checked_(checked),
      size_(static_cast<std::uint64_t>(checked.st_size)),
      left_(size_) {}

Result<ShareSource> ShareSource::open(const std::filesystem::path& path, const struct ::stat& checked) {
  if (S_ISDIR(checked.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(checked.st_mode)) return fail(std::string(kNotRegularFileText));
  // The path may have been replaced since it was checked: what counts is the file opened.
  LIBP2P_TRY(PosixFile file, PosixFile::open_read_without_waiting(path));
  LIBP2P_TRY(const struct ::stat opened, file.metadata());
  if (!S_ISREG(opened.st_mode)) return fail(std::string(kNotRegularFileText));
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino || !same_content_stamp(opened, checked))
    return changed();
  return ShareSource(std::move(file), checked);
}

Result<std::size_t> ShareSource::read(std::span<std::uint8_t> buf) {
  // Near the end the span shrinks to what is left: with 10 bytes left and a 4096-byte buffer, 10
  // are asked for. A shorter result below therefore means the file was cut.
  if (left_ < buf.size()) buf = buf.first(static_cast<std::size_t>(left_));
  if (buf.empty()) return std::size_t{0};
  LIBP2P_TRY(const std::size_t got, file_.read_full(buf));
  if (got < buf.size()) return changed();
  left_ -= got;
  return got;
}

Result<void> ShareSource::confirm_unchanged() {
  if (left_ != 0) return changed();
  // Reading one byte past the expected end catches growth; the stamp compared afterwards catches a
  // rewrite of the same length.
  std::uint8_t probe = 0;
  LIBP2P_TRY(const std::size_t beyond, file_.read_full(std::span(&probe, 1)));
  if (beyond != 0) return changed();
  LIBP2P_TRY(const struct ::stat now, file_.metadata());
  if (!same_content_stamp(now, checked_)) return changed();
  return {};
}

}  // namespace vorsel
