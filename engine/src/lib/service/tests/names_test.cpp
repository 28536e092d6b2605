// MIME table, preview names and the title order of search results.

#include <gtest/gtest.h>

#include "engine/src/lib/service/mime_table.hpp"
#include "engine/src/lib/service/preview_name.hpp"
#include "engine/src/lib/service/title_order.hpp"

namespace vorsel {
namespace {

TEST(MimeForPath, Table) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Only the last path component counts, so the dot in "dir.mp4/file" gives no extension. A
  // leading dot starts a hidden name, not an extension, which is why "/music/.mp3" falls to the
  // general type, and "archive.tar.gz" is judged by "gz" alone.
  const Case cases[] = {
      {"/a/clip.MP4", "video/mp4"},
      {"photo.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"/music/.mp3", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"notes.md", "text/markdown"},
      {"page.htm", "text/html"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dir.mp4/file", "application/octet-stream"},
      {"film.m\xE2\x84\xAAv", "video/x-matroska"},  // Kelvin sign lower-cases to k
      {"bad.\xff\xfe", "application/octet-stream"},
      {"song.fla\xC3\xA7", "application/octet-stream"},
      {"a.svg", "image/svg+xml"},
      {"a.m4a", "audio/x-m4a"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(ExtensionForMime, Table) {
  struct Case {
    const char* mime;
    const char* ext;
  };
  // Unlike the path lookup, this one is exact: upper case or a "; charset" parameter misses the
  // table and gives "bin".
  const Case cases[] = {{"audio/mpeg", "mp3"},        {"AUDIO/MPEG", "bin"}, {"text/plain; charset=utf-8", "bin"},
                        {"application/octet-stream", "bin"}, {"text/xml", "xml"},  {"audio/x-wav", "wav"},
                        {"text/javascript", "js"},    {"video/quicktime", "mov"}, {"", "bin"}};
  for (const auto& c : cases) EXPECT_EQ(extension_for_mime(c.mime), c.ext) << c.mime;
}

TEST(PreviewTitle, Table) {
  struct Case {
    std::string title;
    std::string name;
  };
  const std::string three_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE6\x97\xA5";
    return s;
  }();
  // Control characters and characters such as ':' and '/' become '_', one for one, while runs of
  // white space shrink to one space and the ends are trimmed. The tab in the second row is
  // therefore an underscore, not a space. "file" stands in only when nothing is left, so "///"
  // stays "___". The limit is 120 characters, not bytes: the 300-byte title passes whole. Trimming
  // comes before the cut, so the last row may end in a space.
  const Case cases[] = {
      {"My Song: Live/2020", "My Song_ Live_2020"},
      {"  a \t b  ", "a _ b"},
      {"", "file"},
      {"    ", "file"},
      {"///", "___"},
      {"a\xC2\xA0\xE2\x80\x83" "b", "a b"},  // no-break space and em space are white space
      {"x\xC2\x85y", "x_y"},                // NEL is a control character first
      {std::string(130, 'x'), std::string(120, 'x')},
      {three_byte_100, three_byte_100},
      {std::string(119, 'x') + " yz", std::string(119, 'x') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_preview_title(c.title), c.name) << c.title;
}

TEST(PreviewFileName, FitsTheNameLimitWithTheDownloadSuffix) {
  const std::string id(64, 'a');
  EXPECT_EQ(preview_file_name("My Song: Live/2020", id, "mp3"), "My Song_ Live_2020-" + id + ".mp3");

  // 120 characters of 3 bytes are 360 bytes: cut on a character boundary to fit 255 bytes
  // together with "-{id}.webm.download".
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xE6\x97\xA5";
  const std::string name = preview_file_name(wide, id, "webm");
  EXPECT_LE(name.size() + kDownloadSuffix.size(), kFileNameMaxBytes);
  // Strips the dash, the 64-character id and ".webm" (70 bytes) to leave the title part. At 174
  // bytes of title the name is 244, and 253 with the download suffix.
  const std::string kept = name.substr(0, name.size() - (1 + 64 + 5));
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(kept.size(), 174u);  // 255 - 9 - 5 - 64 - 1 = 176, rounded down to whole characters
}

TEST(TitleOrder, StableByFullLowerCase) {
  const auto titles = [](const std::vector<SearchEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.title + "#" + e.file_id);
    return out;
  };
  // "A" and "a" have the same lower-case key, so their order must come from the input. The ids
  // after '#' make it visible, and the second list swaps the two to show that neither the id nor
  // the original case breaks the tie.
  std::vector<SearchEntry> v{{"1", "b", "", 0}, {"2", "A", "", 0}, {"3", "a", "", 0}};
  sort_by_title(v);
  EXPECT_EQ(titles(v), (std::vector<std::string>{"A#2", "a#3", "b#1"}));
  v = {{"1", "b", "", 0}, {"3", "a", "", 0}, {"2", "A", "", 0}};
  sort_by_title(v);
  EXPECT_EQ(titles(v), (std::vector<std::string>{"a#3", "A#2", "b#1"}));
  // A key that is a prefix of another sorts first: "ab" before "abc".
  v = {{"1", "abc", "", 0}, {"2", "AB", "", 0}};
  sort_by_title(v);
  EXPECT_EQ(titles(v), (std::vector<std::string>{"AB#2", "abc#1"}));
}

TEST(TitleOrder, FullMappingNotSimple) {
  // One character becomes two here, i and a combining dot, so the result can be longer in
  // characters than the input.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                  // capital I with dot above
  // The sigma's lower-case form depends on its place: at the end of a word it is U+03C2, not the
  // usual U+03C3, so mapping each character alone would fail.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");                      // Kelvin sign
}

}  // namespace
}  // namespace vorsel
