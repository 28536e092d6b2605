#pragma once
// File name extension -> MIME type (sharing) and MIME type -> extension (preview copies).

#include <optional>
#include <string>
#include <string_view>

namespace vorsel {

inline constexpr std::string_view kDefaultMime = "application/octet-stream";

// The part of the path's last component after its last dot, when that dot is not the
// component's first character; nullopt otherwise or when it is not UTF-8.
std::optional<std::string> path_extension(std::string_view path);
// By the extension, lower-cased; "application/octet-stream" when unknown or absent.
std::string_view mime_for_path(std::string_view path);
// By the MIME type compared whole and case-sensitively; "bin" when unknown.
std::string_view extension_for_mime(std::string_view mime);

}  // namespace vorsel
