#pragma once
// File names of preview copies: cleaned title, "-", file id, ".", extension.

#include <string>
#include <string_view>

namespace vorsel {

inline constexpr std::size_t kPreviewNameMaxChars = 120;
// The file system's limit for one name; the temporary ".download" name must fit too.
inline constexpr std::size_t kFileNameMaxBytes = 255;
inline constexpr std::string_view kDownloadSuffix = ".download";

// Path separators, characters file systems refuse and control characters become "_";
// white space runs shrink to one space; at most 120 code points; "file" when empty.
std::string clean_preview_title(std::string_view title);
// "{name}-{file_id}.{ext}", the name cut further (on a code point boundary) so that the
// name with ".download" appended stays within 255 bytes.
std::string preview_file_name(std::string_view title, std::string_view file_id, std::string_view ext);

}  // namespace vorsel
