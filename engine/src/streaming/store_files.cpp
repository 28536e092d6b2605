/*
 * Maps ids to paths in the content store and reads or writes those files whole. The path functions
 * join the id in unchecked, so validation comes first. Failures come back as error results with
 * the system's text.
 */
#include "engine/src/streaming/store_files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include "engine/src/lib/content_store.hpp"

namespace vorsel::streaming {

std::filesystem::path chunk_file(const std::filesystem::path& data_dir, std::string_view chunk_id) {
  return data_dir / "chunks" / (std::string(chunk_id) + ".bin");
}

std::filesystem::path manifest_file(const std::filesystem::path& data_dir, std::string_view file_id) {
  return data_dir / "manifests" / (std::string(file_id) + ".json");
}

bool file_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<libp2p::Bytes> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(os_error_text(errno));
  libp2p::Bytes data;
  struct stat st;
  std::size_t expected = 0;
  // The size is only a first guess: a special file, or one announcing 0 bytes, leaves it at 0 and
  // is read wholly by the loop below.
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<std::size_t>(st.st_size);
  // Read straight into the result at the size the file announces, then whatever follows
  // (a file that grew meanwhile).
  data.resize(expected);
  std::size_t have = expected == 0 ? 0 : std::fread(data.data(), 1, expected, f.get());
  data.resize(have);
  // A short read means an early end or an error, so there is no tail to look for.
  if (have == expected) {
    unsigned char buf[16 * 1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.insert(data.end(), buf, buf + n);
  }
  // fread returns a short count for both end of file and failure; only ferror tells them apart.
  if (std::ferror(f.get())) return fail(os_error_text(errno ? errno : EIO));
  return data;
}

Result<void> write_whole_file(const std::filesystem::path& path, libp2p::BytesView data) {
  auto written = write_file_atomic(path, data);
  if (!written) return fail(written.error().message());
  return {};
}

}  // namespace vorsel::streaming
