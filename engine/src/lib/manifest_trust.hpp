#pragma once
// When this node trusts a manifest: the one rule that the download, the stream, the
// read-ahead and the store check all follow.
//
// The node's own manifests (its shares, and fetched ones it has verified whole) lie in
// manifests/<id>.json; a manifest fetched from the network lies apart, in
// manifests/<id>.fetched.json, until every byte of its file was verified at its place:
// - its shape is checked before any use (check_manifest_shape);
// - each chunk that arrives is checked against its id (by whoever fetched it) and against
//   the length of its place (check_chunk_at_place): a chunk whose bytes are its id's but
//   whose length is not its place's refutes the manifest at once;
// - the digest of the whole file, taken in manifest order, is compared with the file id
//   (settle_whole_file): equal, the manifest becomes the node's own; else it is refuted.
// A refuted manifest is dropped, the node's own copy as well (an earlier-promoted lie or a
// damaged one), so the next attempt asks the network again. A stored chunk whose bytes are
// not its id's is damaged: it goes instead, and the manifest stands.
// Ids must have passed check_id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel {

// Two ids name the same digest: hexadecimal digits compared without regard to case. Chunk
// digests are compared with their ids byte for byte instead (an upper-case chunk id never
// names a digest).
bool same_id(std::string_view a, std::string_view b);

std::filesystem::path own_manifest_path(const std::filesystem::path& data_dir, std::string_view file_id);
std::filesystem::path fetched_manifest_path(const std::filesystem::path& data_dir, std::string_view file_id);

// The whole of what can be checked without the file's bytes: every id passes check_id, the
// manifest names `file_id`, chunk_size is positive, the chunk count is original_size divided
// by chunk_size rounded up, a file of one chunk is that chunk (its chunk id is the file id)
// and a file of no chunk is the empty file.
Result<void> check_manifest_shape(const Manifest& m, std::string_view file_id);

// The length of chunk `index` in a manifest of a checked shape: chunk_size for every chunk
// but the last, the rest of the file for the last.
std::uint64_t chunk_length_at(const Manifest& m, std::size_t index);

// `bytes` arrived for chunk `index`. A length other than its place's fails: when the bytes
// are their id's, with "manifest refuted: chunk {i}/{n} holds {len} bytes where the file has
// {expected}", and the manifest is dropped (refute_manifest); else (a damaged stored chunk)
// with "damaged stored chunk removed: ..." and the chunk file goes.
Result<void> check_chunk_at_place(const std::filesystem::path& data_dir, const Manifest& m,
                                  std::string_view file_id, std::size_t index, libp2p::BytesView bytes);

// Drops both copies of the manifest of `file_id`.
void refute_manifest(const std::filesystem::path& data_dir, std::string_view file_id);

struct Settled {
  bool matched = false;          // the file is its id's: the manifest is now the node's own
  bool manifest_dropped = false;  // refuted
  std::size_t damaged_chunks = 0;  // stored chunks dropped because they were not their id's
};

// Every chunk was checked at its place and `digest` is that of the whole file. A mismatch
// drops the stored chunks that are not their ids' and, when there were none (the chunk list
// is the lie), the manifest.
Settled settle_whole_file(const std::filesystem::path& data_dir, const Manifest& m, std::string_view file_id,
                          std::string_view digest);

// The store check: the file as the store holds it, each chunk at its place, then settled as
// above. nullopt while a chunk is missing or unreadable. Blocking: reads the whole file.
std::optional<Settled> settle_from_store(const std::filesystem::path& data_dir, const Manifest& m,
                                         std::string_view file_id);

}  // namespace vorsel
