/*
 * Maps file name extensions to MIME types and back by linear scans over two constant tables,
 * answering with a default where no row matches. From a path, the raw extension is cut out first,
 * then its case is folded, then it is compared with the first table; the way back compares the
 * MIME type as given. The views returned point at string literals, so they stay valid for the
 * whole run.
 */
#include "engine/src/lib/service/mime_table.hpp"

#include <array>
#include <utility>

#include "engine/src/lib/utf8_text.hpp"

namespace vorsel {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Keys have to be lower-case ASCII, because the extension is folded before the comparison and a
// key with a capital would never match.
constexpr Row kByExtension[] = {
    {"html", "text/html"},        {"htm", "text/html"},
    {"css", "text/css"},          {"csv", "text/csv"},
    {"xml", "application/xml"},   {"js", "application/javascript"},
    {"json", "application/json"}, {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"png", "image/png"},         {"gif", "image/gif"},
    {"webp", "image/webp"},       {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},         {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},         {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},         {"aac", "audio/aac"},
    {"m4a", "audio/x-m4a"},       {"mp4", "video/mp4"},
    {"webm", "video/webm"},       {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},   {"mov", "video/quicktime"},
    {"txt", "text/plain"},        {"md", "text/markdown"},
};

// Not the mirror of the table above: "jpeg" gives "image/jpeg", which comes back as "jpg". It also
// accepts types that the other table never yields, such as "text/xml" and "audio/x-wav".
constexpr Row kByMime[] = {
    {"text/plain", "txt"},        {"text/markdown", "md"},       {"text/html", "html"},
    {"text/css", "css"},          {"text/csv", "csv"},           {"text/xml", "xml"},
    {"application/xml", "xml"},   {"text/javascript", "js"},     {"application/javascript", "js"},
    {"application/json", "json"}, {"application/pdf", "pdf"},    {"image/jpeg", "jpg"},
    {"image/png", "png"},         {"image/gif", "gif"},          {"image/webp", "webp"},
    {"image/svg+xml", "svg"},     {"image/bmp", "bmp"},          {"audio/mpeg", "mp3"},
    {"audio/wav", "wav"},         {"audio/x-wav", "wav"},        {"audio/flac", "flac"},
    {"audio/ogg", "ogg"},         {"audio/aac", "aac"},          {"audio/x-m4a", "m4a"},
    {"video/mp4", "mp4"},         {"video/webm", "webm"},        {"video/x-matroska", "mkv"},
    {"video/x-msvideo", "avi"},   {"video/quicktime", "mov"},
};

// The full lower-case mapping, as far as it can reach the table: every entry is ASCII, and
// the only other character whose lower case is ASCII is the Kelvin sign (-> "k"); anything
// else non-ASCII can never match, so it yields nullopt.
std::optional<std::string> lower_for_lookup(std::string_view ext) {
  // The three UTF-8 bytes of U+212A; "m", this sign and "v" thus fold to "mkv".
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  for (std::size_t i = 0; i < ext.size();) {
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
    } else if (ext.substr(i, 3) == kKelvin) {
      out.push_back('k');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this test ".." would pass the check below, its last dot being at index 1, and yield an
  // empty extension.
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // ".profile" has its only dot at index 0 and so has no extension, while "name." yields an empty
  // one, which then matches no row.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return std::nullopt;
  return std::string(ext);
}

std::string_view mime_for_path(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext) return kDefaultMime;
  const auto lower = lower_for_lookup(*ext);
  if (!lower) return kDefaultMime;
  for (const auto& [e, mime] : kByExtension)
    if (e == *lower) return mime;
  return kDefaultMime;
}

// Parameters are not stripped, so "text/html; charset=utf-8" finds no row and gives "bin".
std::string_view extension_for_mime(std::string_view mime) {
  for (const auto& [m, ext] : kByMime)
    if (m == mime) return ext;
  return "bin";
}

}  // namespace vorsel
