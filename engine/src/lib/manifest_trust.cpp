/*
 * Decides whether a file's manifest may stand, by comparing chunk lengths and BLAKE3 digests with
 * the ids, and writes or deletes files under the data directory to match the verdict. The shape
 * check has to run first, because the length of each place is computed from the fields it bounds.
 * Chunk lengths come next, and the digest of the whole file last. The functions share no state but
 * those files, and a removal that fails raises no error.
 */
#include "engine/src/lib/manifest_trust.hpp"

#include <string>
#include <system_error>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"

namespace fs = std::filesystem;

namespace vorsel {
namespace {

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

// The id becomes part of a file name as it stands, so it must have passed check_id.
fs::path chunk_path(const fs::path& data_dir, std::string_view chunk_id) {
  return data_dir / "chunks" / (std::string(chunk_id) + ".bin");
}

// The stored chunks of `m` whose bytes are not their id's are removed; returns how many.
std::size_t drop_damaged_chunks(const fs::path& data_dir, const Manifest& m) {
  std::size_t dropped = 0;
  for (const std::string& id : m.chunks) {
    if (!check_id(id)) continue;
    const fs::path path = chunk_path(data_dir, id);
    auto bytes = read_file(path);
    std::error_code ec;
    // A chunk that cannot be read or removed is not counted. An id listed twice counts once,
    // because its file is gone by the second pass.
    if (bytes && blake3::digest_hex(*bytes) != id && fs::remove(path, ec)) ++dropped;
  }
  return dropped;
}

Result<void> keep_verified_manifest(const fs::path& data_dir, const Manifest& m, std::string_view file_id) {
  const fs::path own = own_manifest_path(data_dir, file_id);
  std::error_code ec;
  // An own copy already there is neither read nor rewritten.
  if (!fs::exists(own, ec)) {
    auto written = write_file_atomic(own, libp2p::as_bytes(manifest_to_json_compact(m)));
    if (!written) return written;
  }
  // The fetched copy goes only after the own one is in place, so a failed write still leaves a
  // manifest.
  fs::remove(fetched_manifest_path(data_dir, file_id), ec);
  return {};
}

}  // namespace

bool same_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_hex(a[i]) != lower_hex(b[i])) return false;
  return true;
}

fs::path own_manifest_path(const fs::path& data_dir, std::string_view file_id) {
  return data_dir / "manifests" / (std::string(file_id) + ".json");
}

fs::path fetched_manifest_path(const fs::path& data_dir, std::string_view file_id) {
  return data_dir / "manifests" / (std::string(file_id) + ".fetched.json");
}

Result<void> check_manifest_shape(const Manifest& m, std::string_view file_id) {
  if (auto r = check_id(m.file_id); !r) return fail("file_id: " + r.error().message());
  if (!same_id(m.file_id, file_id)) return fail("manifest file_id differs from the requested id");
  // Zero has to be refused before the division below.
  if (m.chunk_size == 0) return fail("manifest chunk_size is 0");
  // Rounds up without adding to original_size, which could overflow: 600'000 bytes in chunks of
  // 262'144 give 2 and a remainder, so 3; a size of 0 gives 0.
  const std::uint64_t expected = m.original_size / m.chunk_size + (m.original_size % m.chunk_size != 0);
  if (m.chunks.size() != expected)
    return fail("manifest lists " + std::to_string(m.chunks.size()) + " chunks, its size needs " +
                std::to_string(expected));
  for (std::size_t i = 0; i < m.chunks.size(); ++i)
    if (auto r = check_id(m.chunks[i]); !r) return fail("chunk " + std::to_string(i) + ": " + r.error().message());
  if (m.chunks.empty() && !same_id(blake3::digest_hex(std::string_view()), file_id))
    return fail("manifest lists no chunk for a file that is not empty");
  // A single chunk covers the whole file, so both ids are digests of the same bytes.
  if (m.chunks.size() == 1 && !same_id(m.chunks.front(), file_id))
    return fail("manifest of a one-chunk file names another chunk");
  return {};
}

std::uint64_t chunk_length_at(const Manifest& m, std::size_t index) {
  if (index + 1 < m.chunks.size()) return m.chunk_size;
  // For 600'000 bytes in three chunks, index 2 gives 600'000 - 524'288 = 75'712. With an unchecked
  // shape this unsigned subtraction could wrap.
  return m.original_size - static_cast<std::uint64_t>(index) * m.chunk_size;
}

void refute_manifest(const fs::path& data_dir, std::string_view file_id) {
  std::error_code ec;
  fs::remove(fetched_manifest_path(data_dir, file_id), ec);
  fs::remove(own_manifest_path(data_dir, file_id), ec);
}

Result<void> check_chunk_at_place(const fs::path& data_dir, const Manifest& m, std::string_view file_id,
                                  std::size_t index, libp2p::BytesView bytes) {
  const std::uint64_t expected = chunk_length_at(m, index);
  // Only the length is compared here; altered bytes of the right length pass and show up in the
  // digest of the whole file.
  if (bytes.size() == expected) return {};
  const std::string& id = m.chunks[index];
  const std::string place = "chunk " + std::to_string(index + 1) + "/" + std::to_string(m.chunks.size()) +
                            " holds " + std::to_string(bytes.size()) + " bytes where the file has " +
                            std::to_string(expected);
  if (blake3::digest_hex(bytes) == id) {
    refute_manifest(data_dir, file_id);
    return fail("manifest refuted: " + place);
  }
  std::error_code ec;
  fs::remove(chunk_path(data_dir, id), ec);
  return fail("damaged stored chunk removed: " + place);
}

Settled settle_whole_file(const fs::path& data_dir, const Manifest& m, std::string_view file_id,
                          std::string_view digest) {
  Settled s;
  if (same_id(digest, file_id)) {
    // Holds even if the promotion below fails: the fetched copy then stays where it is.
    s.matched = true;
    (void)keep_verified_manifest(data_dir, m, file_id);
    return s;
  }
  // Runs before the manifest is judged, since one damaged chunk is enough to change the whole
  // digest.
  s.damaged_chunks = drop_damaged_chunks(data_dir, m);
  if (s.damaged_chunks == 0) {
    refute_manifest(data_dir, file_id);
    s.manifest_dropped = true;
  } else {
    // The chunks were damaged, not the list: the next attempt fetches them anew. A fetched
    // copy still has to prove itself, so it goes all the same.
    std::error_code ec;
    s.manifest_dropped = fs::remove(fetched_manifest_path(data_dir, file_id), ec);
  }
  return s;
}

std::optional<Settled> settle_from_store(const fs::path& data_dir, const Manifest& m, std::string_view file_id) {
  // Looks at existence alone first, so a missing chunk ends the check before anything is read or
  // removed.
  for (const std::string& id : m.chunks) {
    std::error_code ec;
    if (!check_id(id) || !fs::exists(chunk_path(data_dir, id), ec)) return std::nullopt;
  }
  blake3::Hasher whole;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    auto bytes = read_file(chunk_path(data_dir, m.chunks[i]));
    if (!bytes) return std::nullopt;
    if (!check_chunk_at_place(data_dir, m, file_id, i, *bytes)) {
      Settled refuted;
      // The failed check has already gone for either the manifest or the chunk file, and its error
      // is only text, so the bytes are hashed again to tell which.
      refuted.manifest_dropped = blake3::digest_hex(*bytes) == m.chunks[i];
      refuted.damaged_chunks = refuted.manifest_dropped ? 0 : 1;
      return refuted;
    }
    whole.update(*bytes);
  }
  return settle_whole_file(data_dir, m, file_id, whole.finalize_hex());
}

}  // namespace vorsel
