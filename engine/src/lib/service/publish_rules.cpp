#include "engine/src/lib/service/publish_rules.hpp"

#include <fmt/format.h>

namespace vorsel {

bool put_failed_for_want_of_peers(std::string_view error_text) {
  return error_text.find("success: []") != std::string_view::npos ||
         error_text.find("QuorumFailed") != std::string_view::npos;
}

std::uint64_t chunk_count(std::uint64_t size) { return size / kChunkSize + (size % kChunkSize != 0); }

std::size_t manifest_record_size(std::string_view title, std::string_view mime, std::uint64_t size) {
  Manifest m;
  m.file_id = std::string(64, '0');
  m.title = std::string(title);
  m.mime = std::string(mime);
  m.original_size = size;
  m.chunk_size = kChunkSize;
  const std::size_t base = manifest_to_json_compact(m).size();
  const std::uint64_t n = chunk_count(size);
  if (n == 0) return base;
  // Each id adds its 64 characters in quotes; ids are separated by commas.
  return base + static_cast<std::size_t>(n * 66 + (n - 1));
}

bool same_hex_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'F') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'F') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<void> check_manifest_for(const Manifest& m, std::string_view file_id) {
  if (!same_hex_id(m.file_id, file_id))
    return fail("manifest file_id differs from the requested id");
  if (m.chunk_size == 0) return fail("manifest chunk_size is 0");
  const std::uint64_t expected = m.original_size / m.chunk_size + (m.original_size % m.chunk_size != 0);
  if (m.chunks.size() != expected)
    return fail(fmt::format("manifest lists {} chunks, its size needs {}", m.chunks.size(), expected));
  return {};
}

}  // namespace vorsel
