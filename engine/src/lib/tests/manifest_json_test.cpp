// The JSON forms of Manifest and SearchEntry: exact bytes written, and what the readers refuse.
#include <gtest/gtest.h>

#include <string>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/manifest_trust.hpp"

using namespace vorsel;

namespace {

// Each id is 64 hex digits, so it also passes as a well-formed id in the shape tests below.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// With a chunk size of 262144, 300000 bytes need two chunks, the second holding 37856 bytes, so
// the chunk list agrees with the size. The title mixes a two-byte character, quotes and a newline
// to exercise the writers' escaping.
Manifest two_chunks() { return Manifest{kA, "Caf\xC3\xA9 \"night\"\n", "video/mp4", 300'000, kChunkSize, {kB, kC}}; }

}  // namespace

TEST(ManifestJson, CompactForm) {
  // The raw literal is broken around \xC3\xA9 because a raw string would keep those backslashes as
  // text. Inside the raw parts, \" and \n are the two-character escapes the writer must produce.
  EXPECT_EQ(manifest_to_json_compact(two_chunks()),
            R"({"file_id":")" + kA + R"(","title":"Caf)" "\xC3\xA9" R"( \"night\"\n","mime":"video/mp4",)"
            R"("original_size":300000,"chunk_size":262144,"chunks":[")" + kB + R"(",")" + kC + R"("]})");
}

TEST(ManifestJson, PrettyFormByteForByte) {
  EXPECT_EQ(manifest_to_json_pretty(two_chunks()),
            "{\n"
            "  \"file_id\": \"" + kA + "\",\n"
            "  \"title\": \"Caf\xC3\xA9 \\\"night\\\"\\n\",\n"
            "  \"mime\": \"video/mp4\",\n"
            "  \"original_size\": 300000,\n"
            "  \"chunk_size\": 262144,\n"
            "  \"chunks\": [\n"
            "    \"" + kB + "\",\n"
            "    \"" + kC + "\"\n"
            "  ]\n"
            "}");
  // An empty chunk list stays on one line as [], unlike a filled one, which puts each id on its
  // own line.
  Manifest empty{kA, "", "application/octet-stream", 0, kChunkSize, {}};
  EXPECT_EQ(manifest_to_json_pretty(empty),
            "{\n  \"file_id\": \"" + kA + "\",\n  \"title\": \"\",\n  \"mime\": \"application/octet-stream\",\n"
            "  \"original_size\": 0,\n  \"chunk_size\": 262144,\n  \"chunks\": []\n}");
}

TEST(ManifestJson, ControlCharactersAreEscaped) {
  Manifest m = two_chunks();
  m.title = std::string("a\x01\tb\\", 5);
  EXPECT_NE(manifest_to_json_compact(m).find(R"("title":"a\u0001\tb\\")"), std::string::npos);
  EXPECT_EQ(manifest_from_json(manifest_to_json_compact(m)).value(), m);
}

TEST(SearchEntryJson, ListFormsByteForByte) {
  const SearchEntry e{kA, "x", "text/plain", 5};
  EXPECT_EQ(search_entry_to_json_compact(e), R"({"file_id":")" + kA + R"(","title":"x","mime":"text/plain","size":5})");
  EXPECT_EQ(search_entries_to_json_compact({e, e}),
            "[" + search_entry_to_json_compact(e) + "," + search_entry_to_json_compact(e) + "]");
  EXPECT_EQ(search_entries_to_json_compact({}), "[]");
  EXPECT_EQ(search_entries_to_json_pretty({}), "[]");
  EXPECT_EQ(search_entries_to_json_pretty({e}),
            "[\n  {\n    \"file_id\": \"" + kA + "\",\n    \"title\": \"x\",\n    \"mime\": \"text/plain\",\n"
            "    \"size\": 5\n  }\n]");
}

TEST(ManifestJson, RoundTripsBothForms) {
  // The second manifest has empty strings, size zero and no chunks, so both forms must also carry
  // empty values through.
  for (const auto& m : {two_chunks(), Manifest{kA, "", "", 0, kChunkSize, {}}}) {
    EXPECT_EQ(manifest_from_json(manifest_to_json_compact(m)).value(), m);
    EXPECT_EQ(manifest_from_json(manifest_to_json_pretty(m)).value(), m);
  }
  // 18446744073709551615 is the largest u64; a reader that went through a double would round it
  // and fail the comparison.
  const std::vector<SearchEntry> list{{kA, "a", "b", 1}, {kB, "\xF0\x9F\x8E\xB5", "c", 18446744073709551615ull}};
  EXPECT_EQ(search_entries_from_json(search_entries_to_json_pretty(list)).value(), list);
  EXPECT_EQ(search_entries_from_json(search_entries_to_json_compact(list)).value(), list);
}

TEST(ManifestJson, ReaderAcceptsOtherOrderUnknownKeysAndWhitespace) {
  const std::string text = " {\"chunks\":[],\"extra\":{\"deep\":[1.5,null,-3]},\"chunk_size\":262144,\n"
                           "\t\"original_size\":0,\"mime\":\"m\",\"title\":\"t\\u00e9\\ud83c\\udfb5\",\"file_id\":\"" +
                           kA + "\"}\r\n";
  auto m = manifest_from_json(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->title, "t\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_EQ(m->original_size, 0u);
}

TEST(ManifestJson, ReaderRefusals) {
  // Replaces the first match in a valid compact text, so the rest stays as written and the error
  // comes from the one edit. If the pattern is not found, the expectation reports it and replace()
  // then throws std::out_of_range.
  auto with = [](const std::string& replace_from, const std::string& replace_to) {
    std::string t = manifest_to_json_compact(two_chunks());
    const auto at = t.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    return t.replace(at, replace_from.size(), replace_to);
  };
  // error_part is a fragment that tells which check refused the text. Among the numbers, -0 is
  // refused although its value would fit, and 18446744073709551616 is one past the largest u64.
  // The "chunks":{"x":[ case appends a brace to close the added object, so only the type is wrong.
  // The cut at 50 characters falls inside the 64-character file id.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {with(R"("mime":"video/mp4",)", ""), "missing field `mime` at line 1 column"},
      {with(R"("original_size":300000)", R"("original_size":300000,"original_size":1)"),
       "duplicate field `original_size`"},
      {with("300000", "-300000"), "invalid value: integer `-300000`, expected u64"},
      {with("300000", "-0"), "expected u64"},
      {with("300000", "300000.0"), "invalid type: floating point `300000.0`, expected u64"},
      {with("300000", "3e5"), "expected u64"},
      {with("300000", "18446744073709551616"), "expected u64"},
      {with("300000", "\"300000\""), "invalid type: string \"300000\", expected u64"},
      {with(R"("video/mp4")", "null"), "invalid type: null, expected a string"},
      {with(R"(["bbbb)", R"([7,"bbbb)"), "invalid type: integer `7`, expected a string"},
      {with(R"("chunks":[)", R"("chunks":{"x":[)") + "}", "expected a sequence"},
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"\"x\"", "expected struct Manifest"},
      {manifest_to_json_compact(two_chunks()) + " {}", "trailing characters"},
      {manifest_to_json_compact(two_chunks()).substr(0, 50), "EOF while parsing"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {with("\"title\":\"", "\"title\":\"\x01"), "control character"},
      {with("\"title\":\"", "\"title\":\"\xFF"), "invalid unicode code point"},
      {with("\"title\":\"", "\"title\":\"\\ud800"), "hex escape"},
      {with("\"title\":\"", "\"title\":\"\\x"), "invalid escape"},
      {with(",\"mime\"", ",,\"mime\""), "key must be a string"},
      {with("300000", "0300000"), "invalid number"},
  };
  for (const auto& c : cases) {
    auto r = manifest_from_json(c.text);
    // The assertion ends the test at the first text that is accepted, because the lines below need
    // an error to read.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.text << "\n -> " << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
}

TEST(ManifestJson, ErrorsCarryTheirLineAndColumn) {
  auto r = manifest_from_json("{\n  \"file_id\": 5\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string at line 2 column 14");
}

TEST(ManifestJson, ManyTinyValuesAreRefused) {
  std::string wide = "{\"x\":[0";
  // This makes 100001 zeros in a flat array of about 200 KB. They sit under an unknown key, so the
  // limit on the number of values must cover skipped ones too.
  for (int i = 0; i < 100'000; ++i) wide += ",0";
  wide += "]}";
  auto r = manifest_from_json(wide);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too many values"), std::string::npos);
}

TEST(ManifestJson, DeepNestingIsAnErrorNotACrash) {
  // The brackets balance, so depth alone is at fault. Recursing once per level without a limit
  // could exhaust the stack, even though the key is unknown and its value unused.
  std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  auto r = manifest_from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(SearchEntryJson, ReaderRefusals) {
  const std::string good = search_entry_to_json_compact({kA, "t", "m", 3});
  EXPECT_TRUE(search_entry_from_json(good));
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {R"({"file_id":"a","title":"t","mime":"m"})", "missing field `size`"},
      {R"({"file_id":"a","title":"t","mime":"m","size":-1})", "expected u64"},
      {R"({"file_id":"a","file_id":"b","title":"t","mime":"m","size":1})", "duplicate field `file_id`"},
      {R"(["a","t","m",1])", "expected struct SearchEntry"},
  };
  for (const auto& c : cases) {
    auto r = search_entry_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
  // One bad element refuses the whole list, and a lone entry is not taken as a list of one.
  EXPECT_FALSE(search_entries_from_json("[" + good + ",{}]"));
  EXPECT_FALSE(search_entries_from_json(good));
  EXPECT_EQ(search_entries_from_json(" [ ] ").value().size(), 0u);
}

TEST(ManifestShape, FieldsMustAgree) {
  auto m = two_chunks();
  m.chunks = {kB, kC};
  EXPECT_TRUE(check_manifest_shape(m, kA));
  // Cases that leave out expected are checked against kA. The "bad file id" case expects the same
  // "../x" it sets, so the ids match and the refusal must come from the id's form.
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    std::string expected = kA;
  } cases[] = {
      {"other id", [](Manifest&) {}, kB},
      {"bad file id", [](Manifest& x) { x.file_id = "../x"; }, "../x"},
      {"zero chunk size", [](Manifest& x) { x.chunk_size = 0; }},
      {"one chunk short", [](Manifest& x) { x.chunks.pop_back(); }},
      {"one chunk more", [](Manifest& x) { x.chunks.push_back(kB); }},
      {"bad chunk id", [](Manifest& x) { x.chunks[1] = "c/../.."; }},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so no change carries over into the next one.
    Manifest x = m;
    c.change(x);
    EXPECT_FALSE(check_manifest_shape(x, c.expected)) << c.what;
  }
  // One byte past a full chunk calls for a second chunk, and the same chunk id may appear twice.
  EXPECT_TRUE(check_manifest_shape(Manifest{kA, "", "", kChunkSize + 1, kChunkSize, {kB, kB}}, kA));
  EXPECT_TRUE(check_manifest_shape(m, std::string(kA).replace(0, 1, "A").c_str()));  // hex case
  // A file of one chunk is that chunk; the file of no chunk is the empty file.
  EXPECT_TRUE(check_manifest_shape(Manifest{kA, "", "", kChunkSize, kChunkSize, {kA}}, kA));
  EXPECT_FALSE(check_manifest_shape(Manifest{kA, "", "", kChunkSize, kChunkSize, {kB}}, kA));
  // The empty file's id is the BLAKE3 digest of no bytes. A well-formed id such as kA is still
  // refused when the size is zero and there are no chunks.
  const std::string empty = blake3::digest_hex(std::string_view());
  EXPECT_TRUE(check_manifest_shape(Manifest{empty, "", "", 0, kChunkSize, {}}, empty));
  EXPECT_FALSE(check_manifest_shape(Manifest{kA, "", "", 0, kChunkSize, {}}, kA));
}

// Each chunk must have the length of its place: every one but the last chunk_size bytes.
TEST(ManifestShape, ChunksMustFitTheirPlaces) {
  // The size is 2 * 262144 + 7 = 524295 bytes, so two full chunks leave 7 bytes for the last.
  const Manifest m{kA, "", "", 2 * kChunkSize + 7, kChunkSize, {kB, kC, kB}};
  EXPECT_EQ(chunk_length_at(m, 0), kChunkSize);
  EXPECT_EQ(chunk_length_at(m, 1), kChunkSize);
  EXPECT_EQ(chunk_length_at(m, 2), 7u);
  // When the size is an exact multiple of the chunk size, the last chunk is full; a plain
  // remainder would give 0 here.
  const Manifest whole{kA, "", "", kChunkSize, kChunkSize, {kA}};
  EXPECT_EQ(chunk_length_at(whole, 0), kChunkSize);
}
