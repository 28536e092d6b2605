#pragma once
// The temporary files of the store's atomic writer: ".w<pid>-<n>.tmp" beside the file being
// written, renamed into place when whole. A process that dies mid-write leaves its temporary
// behind; the start removes those, and nothing else, from the store's folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorsel {

// The writer's n-th temporary name in process `pid`.
std::string atomic_temp_name(pid_t pid, std::uint64_t n);

// The writing process of a name exactly as atomic_temp_name makes it (decimal numbers
// without sign or leading zeros); nullopt for every other name.
std::optional<pid_t> atomic_temp_owner(std::string_view file_name);

// Removes the writer's temporaries (regular files) directly inside `folder` whose process is
// this one or runs no longer; another live process may still be writing its own. Returns how
// many were removed; a folder that cannot be listed removes nothing.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace vorsel
