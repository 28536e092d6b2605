#pragma once
// The content store files the server reads and writes. Ids must have passed validate_id.

#include <filesystem>
#include <string_view>

#include "engine/src/lib/error.hpp"
#include "libp2p/core/bytes.hpp"

namespace vorsel::streaming {

std::filesystem::path chunk_file(const std::filesystem::path& data_dir, std::string_view chunk_id);
std::filesystem::path manifest_file(const std::filesystem::path& data_dir, std::string_view file_id);

// Whether the file's metadata can be read (it exists, whatever its kind).
bool file_present(const std::filesystem::path& path);

// The whole file; the error is the operating system's text.
Result<libp2p::Bytes> read_whole_file(const std::filesystem::path& path);

// Replaces the file whole (temporary name beside it, then rename); the error is the
// operating system's text.
Result<void> write_whole_file(const std::filesystem::path& path, libp2p::BytesView data);

}  // namespace vorsel::streaming
