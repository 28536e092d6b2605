/*
 * Turns the text of a file request into values a server can act on: a decoded path, a verdict on
 * whether that path lies in one folder, the byte ranges to send and a content type. Decoding has
 * to come first, then has_parent_component, then judge_scope, because an escape such as %2E%2E
 * shows its dots only once decoded. No state is kept between calls, and only judge_scope reads the
 * disk.
 */
#include "apps/desktop/native/harness/local_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorsel::desktop::harness {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks both paths in step: /d/downloads/a is within /d/downloads, /d/downloads-x fails at the
// third component, and the folder itself counts as inside.
bool within(const std::filesystem::path& folder, const std::filesystem::path& p) {
  auto f = folder.begin();
  auto q = p.begin();
  for (; f != folder.end(); ++f, ++q) {
    if (f->empty()) continue;  // a trailing separator
    if (q == p.end() || *f != *q) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars accepts no sign or space for an unsigned value, and the end check refuses leftovers,
// so "12x" and a number too big for 64 bits both give none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: "%41" has size 3 and passes at i = 0, while "%4" is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded text so that %00 is caught too; a system call would end the path at the
  // NUL.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

bool has_parent_component(const std::filesystem::path& p) {
  return std::any_of(p.begin(), p.end(), [](const auto& part) { return part == ".."; });
}

ScopeVerdict judge_scope(const std::filesystem::path& scope, const std::filesystem::path& requested) {
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(scope, ec);
  if (ec) return ScopeVerdict::outside;
  // Read before ec is reused below. An error here counts as missing, which can only turn inside
  // into missing_inside.
  const bool exists = std::filesystem::exists(requested, ec) && !ec;
  const auto target = std::filesystem::weakly_canonical(requested, ec);
  if (ec || !within(folder, target)) return ScopeVerdict::outside;
  return exists ? ScopeVerdict::inside : ScopeVerdict::missing_inside;
}

std::optional<std::vector<ByteRange>> parse_ranges(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view kPrefix = "bytes=";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kPrefix[i]) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  // A hostile header with thousands of ranges must not cost thousands of parts.
  constexpr std::size_t kMaxRanges = 16;
  std::size_t specs = 0;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) continue;
    // Unsatisfiable specs count as well, so a 17th one drops the whole header even if none of the
    // others gave a range.
    if (++specs > kMaxRanges) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto a = trim(spec.substr(0, dash));
    const auto b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      const auto n = number(b);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      // A suffix longer than the body means the whole body: with size 1000, "-100" gives 900 to
      // 999 and "-5000" gives 0 to 999.
      const std::uint64_t len = std::min(*n, size);
      out.push_back({size - len, size - 1});
      continue;
    }
    const auto first = number(a);
    if (!first) return std::nullopt;
    // An empty body has no last byte, and 0 - 1 would wrap to the largest value.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      const auto l = number(b);
      // Compared before clamping: for size 1000, "5000-6000" is well formed and merely
      // unsatisfiable, whereas a clamped 999 would look like a reversed range and drop the header.
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;
    out.push_back({*first, last});
  }
  // A bare "bytes=" or "bytes=,," counts as no header, unlike an empty result, which means every
  // spec was unsatisfiable.
  if (specs == 0) return std::nullopt;
  return out;
}

std::string content_type_for(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // Lowercased so that "A.MP3" finds ".mp3"; the unsigned char parameter keeps bytes above 127
  // from reaching tolower as negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".json", "application/json"}, {".txt", "text/plain"},     {".md", "text/markdown"},
      {".pdf", "application/pdf"},  {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},        {".flac", "audio/flac"},     {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},     {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},  {".woff2", "font/woff2"},    {".woff", "font/woff"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace vorsel::desktop::harness
