#include "engine/src/lib/manifest_trust.hpp"

#include <cctype>
#include <string>
#include <system_error>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"

namespace fs = std::filesystem;

namespace vorsel {
namespace {

bool same_digest_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

fs::path chunk_path(const fs::path& data_dir, std::string_view chunk_id) {
  return data_dir / "chunks" / (std::string(chunk_id) + ".bin");
}

}  // namespace

fs::path own_manifest_path(const fs::path& data_dir, std::string_view file_id) {
  return data_dir / "manifests" / (std::string(file_id) + ".json");
}

fs::path fetched_manifest_path(const fs::path& data_dir, std::string_view file_id) {
  return data_dir / "manifests" / (std::string(file_id) + ".fetched.json");
}

Result<void> check_chunk_list_shape(const Manifest& m, std::string_view file_id) {
  if (m.chunks.empty() && !same_digest_text(blake3::digest_hex(std::string_view()), file_id))
    return fail("manifest lists no chunk for a file that is not empty");
  if (m.chunks.size() == 1 && !same_digest_text(m.chunks.front(), file_id))
    return fail("manifest of a one-chunk file names another chunk");
  return {};
}

Result<void> keep_verified_manifest(const fs::path& data_dir, const Manifest& m, std::string_view file_id) {
  const fs::path own = own_manifest_path(data_dir, file_id);
  std::error_code ec;
  if (!fs::exists(own, ec)) {
    auto written = write_file_atomic(own, libp2p::as_bytes(manifest_to_json_compact(m)));
    if (!written) return written;
  }
  fs::remove(fetched_manifest_path(data_dir, file_id), ec);
  return {};
}

std::size_t drop_refuted_manifest(const fs::path& data_dir, const Manifest& m, std::string_view file_id) {
  std::error_code ec;
  fs::remove(fetched_manifest_path(data_dir, file_id), ec);
  std::size_t dropped = 0;
  for (const std::string& id : m.chunks) {
    if (!check_id(id)) continue;
    const fs::path path = chunk_path(data_dir, id);
    auto bytes = read_file(path);
    if (!bytes) continue;
    if (blake3::digest_hex(*bytes) != id && fs::remove(path, ec)) ++dropped;
  }
  return dropped;
}

std::optional<bool> stored_file_matches(const fs::path& data_dir, const Manifest& m, std::string_view file_id) {
  for (const std::string& id : m.chunks) {
    std::error_code ec;
    if (!check_id(id) || !fs::exists(chunk_path(data_dir, id), ec)) return std::nullopt;
  }
  blake3::Hasher whole;
  std::uint64_t size = 0;
  for (const std::string& id : m.chunks) {
    auto bytes = read_file(chunk_path(data_dir, id));
    if (!bytes) return std::nullopt;
    size += bytes->size();
    whole.update(*bytes);
  }
  return size == m.original_size && same_digest_text(whole.finalize_hex(), file_id);
}

}  // namespace vorsel
