#pragma once
// Which manifests this node can vouch for. Its own shares, and manifests of files it has
// assembled whole and found equal to their id, lie in manifests/<id>.json. A manifest
// fetched from the network lies apart, in manifests/<id>.fetched.json, until then: each of
// its chunks is checked against the chunk's id, but whether the chunk list is the file's can
// only be known from the digest of the whole file. A fetched manifest whose file fails that
// test is dropped, so the next lookup asks the network again.
// Ids must have passed check_id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "engine/src/lib/manifest.hpp"

namespace vorsel {

std::filesystem::path own_manifest_path(const std::filesystem::path& data_dir, std::string_view file_id);
std::filesystem::path fetched_manifest_path(const std::filesystem::path& data_dir, std::string_view file_id);

// What can be checked of a chunk list without its bytes: a file of one chunk is that chunk,
// so its chunk id is the file id; a file of no chunk is the empty file.
Result<void> check_chunk_list_shape(const Manifest& m, std::string_view file_id);

// The file matched its id: the manifest becomes one this node vouches for (an own copy that
// is already there stays) and the fetched copy goes.
Result<void> keep_verified_manifest(const std::filesystem::path& data_dir, const Manifest& m,
                                    std::string_view file_id);

// The file did not match its id: the fetched copy goes (an own copy never does), and so does
// every stored chunk of the manifest whose bytes are not its id's. Returns how many chunks went.
std::size_t drop_refuted_manifest(const std::filesystem::path& data_dir, const Manifest& m,
                                  std::string_view file_id);

// The digest of the file as the store holds it, chunk after chunk in the manifest's order,
// compared with the file id; nullopt while a chunk is missing or unreadable.
std::optional<bool> stored_file_matches(const std::filesystem::path& data_dir, const Manifest& m,
                                        std::string_view file_id);

}  // namespace vorsel
