#pragma once
// The content store under the data directory: chunks/<id>.bin, manifests/<id>.json,
// index/kw_<token>.json, downloads/. Ids from outside pass check_id before any use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel {

// "invalid id length: expected 64, got {len}" / "invalid id format: must be hex characters only"
Result<void> check_id(std::string_view id);

// Lower-cased runs of ASCII letters and digits, sorted, without repeats.
std::vector<std::string> tokenize(std::string_view text);

// Bytes of the regular files directly in a folder (subfolders and symbolic links add
// nothing); a missing folder counts 0, a listing or metadata failure is an error.
Result<std::uint64_t> dir_size(const std::filesystem::path& folder);

// The storage in use: the bytes in chunks/, manifests/ and index/ (the keyword index is
// counted too, so that announcements from other peers cannot grow it past the quota), a
// folder whose count fails counting 0.
std::uint64_t storage_in_use(const std::filesystem::path& data_dir);

inline constexpr std::size_t kIndexCap = 50;

// What the local keyword index may hold. Every peer's announcements are indexed, so each
// bound is one that honest use stays far below:
// - a MIME type is a short ASCII name (the longest registered ones are under 128 bytes);
// - 32 tokens cover every title but lists of words, and bound the files one entry touches;
// - 20,000 token files are a large vocabulary (a few blocks each on disk: under 100 MB);
// - 64 MiB of index files is about 20,000 full-length lists of typical entries.
// Past the last two the least recently updated token files are removed first.
struct IndexLimits {
  std::size_t max_mime_bytes = 255;
  std::size_t max_tokens_per_entry = 32;
  std::size_t max_token_files = 20'000;
  std::uint64_t max_index_bytes = 64ULL * 1024 * 1024;
};

// Whether an entry may enter the local index: its `mime` is at most max_mime_bytes of
// printable ASCII (space to tilde). The reasons: "mime of {n} bytes exceeds {max}" and
// "mime holds a byte that is not printable ASCII".
Result<void> check_index_entry(const SearchEntry& entry, const IndexLimits& limits = {});

// Adds (or moves to the front) an entry in index/kw_<token>.json for each title token, up
// to max_tokens_per_entry of them in sorted order; newest first, at most kIndexCap per
// file. Then removes the least recently updated token files while the index holds more
// than max_token_files files or max_index_bytes bytes. An entry that fails
// check_index_entry is dropped with that error, writing nothing. Calls are serialised by
// one process-wide index lock (take the engine's state lock, if at all, before calling). A
// token whose file name would pass the file system's 255-byte limit is skipped with a WARN
// line; an unreadable index file's content is replaced (WARN), an unreadable file or
// failed write is an error.
Result<void> index_add(const std::filesystem::path& index_dir, const SearchEntry& entry,
                       const IndexLimits& limits = {});

// All bytes of a file; errors are the operating system's text.
Result<libp2p::Bytes> read_file(const std::filesystem::path& path);

// Writes a whole file atomically (an unnamed file in the same folder linked into place when
// whole, or a temporary name renamed into place), so readers never see a short file and a
// crash never leaves one under the name; replaces a file of that name; no sync to the
// device. New files get 0666 less the umask.
Result<void> write_file_atomic(const std::filesystem::path& path, libp2p::BytesView data);

class ContentStore {
 public:
  explicit ContentStore(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path chunks_dir() const;
  std::filesystem::path manifests_dir() const;
  std::filesystem::path index_dir() const;
  std::filesystem::path downloads_dir() const;

  // The id must already have passed check_id.
  std::filesystem::path chunk_path(std::string_view chunk_id) const;
  std::filesystem::path manifest_path(std::string_view file_id) const;

  bool has_chunk(std::string_view chunk_id) const;
  Result<libp2p::Bytes> read_chunk(std::string_view chunk_id) const;
  // Writes only bytes whose BLAKE3 digest equals the id ("hash mismatch" otherwise).
  Result<void> write_verified_chunk(std::string_view chunk_id, libp2p::BytesView data) const;

  // nullopt when absent or unreadable/invalid.
  std::optional<Manifest> read_manifest(std::string_view file_id) const;
  Result<void> write_manifest(const Manifest& m) const;

  // storage_in_use(data_dir)
  Result<std::uint64_t> storage_used() const;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vorsel
