/*
 * Classifies failed puts by their error text and predicts a manifest's published size from the
 * file's size alone.
 */
#include "engine/src/lib/service/publish_rules.hpp"

namespace vorsel {

bool put_failed_for_want_of_peers(std::string_view error_text) {
  return error_text.find("success: []") != std::string_view::npos ||
         error_text.find("QuorumFailed") != std::string_view::npos;
}

// Rounds up, so a partial last chunk counts as one and an empty file has none.
std::uint64_t chunk_count(std::uint64_t size) { return size / kChunkSize + (size % kChunkSize != 0); }

std::size_t manifest_record_size(std::string_view title, std::string_view mime, std::uint64_t size) {
  Manifest m;
  m.file_id = std::string(64, '0');
  m.title = std::string(title);
  m.mime = std::string(mime);
  m.original_size = size;
  m.chunk_size = kChunkSize;
  // Measured with an empty chunk list; three chunks then add 3 * 66 + 2 = 200 bytes.
  const std::size_t base = manifest_to_json_compact(m).size();
  const std::uint64_t n = chunk_count(size);
  if (n == 0) return base;
  // Each id adds its 64 characters in quotes; ids are separated by commas.
  return base + static_cast<std::size_t>(n * 66 + (n - 1));
}

}  // namespace vorsel
