/*
 * Builds the file name of a preview copy in two steps: the title is cleaned and limited in code
 * points, then cut again in bytes so that the finished name fits the file system.
 */
#include "engine/src/lib/service/preview_name.hpp"

#include <string_view>

#include "engine/src/lib/utf8_text.hpp"

namespace vorsel {
namespace {

bool replaced(char32_t cp) {
  static constexpr std::u32string_view kRefused = U"/\\:*?\"<>|";
  return kRefused.find(cp) != std::u32string_view::npos || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string clean_preview_title(std::string_view title) {
  auto decoded = utf8::decode(title);
  if (!decoded) return "file";  // titles are UTF-8 JSON strings; defensive only
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  for (char32_t cp : *decoded) {
    // Comes before the white space test, so a tab or newline turns into "_" and not into a space.
    if (replaced(cp)) cp = U'_';
    if (utf8::is_white_space(cp)) {
      // The space is only noted here and written before the next character, which drops blanks at
      // the start and end of the title.
      pending_space = kept > 0;
      continue;
    }
    if (pending_space) {
      if (kept == kPreviewNameMaxChars) break;
      out.push_back(' ');
      ++kept;
      pending_space = false;
    }
    if (kept == kPreviewNameMaxChars) break;
    utf8::append(out, cp);
    ++kept;
  }
  if (out.empty()) return "file";
  return out;
}

std::string preview_file_name(std::string_view title, std::string_view file_id, std::string_view ext) {
  const std::string name = clean_preview_title(title);
  // With a 64-character id and "pdf" this is 1 + 64 + 1 + 3 + 9 = 78, leaving 177 bytes for the
  // title.
  const std::size_t fixed = 1 + file_id.size() + 1 + ext.size() + kDownloadSuffix.size();
  const std::size_t budget = fixed < kFileNameMaxBytes ? kFileNameMaxBytes - fixed : 0;
  std::string cut(utf8::cut_to_bytes(name, budget));
  if (cut.empty()) cut = "file";
  std::string out = cut;
  out += '-';
  out += file_id;
  out += '.';
  out += ext;
  return out;
}

}  // namespace vorsel
