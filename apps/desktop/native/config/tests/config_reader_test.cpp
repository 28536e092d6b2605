/*
 * Checks the text reader and the parsed-value reader against the same inputs, and the writers
 * against exact bytes. The accept and reject tests are tables: each row goes through
 * persisted_config_from_text and, where the row allows it, through nlohmann::json::parse and
 * persisted_config_from_json. This keeps the two readers in agreement on records and on wording,
 * apart from positions and the cases where their messages differ by design of the table. The
 * writer test closes the circle by reading its own output back.
 */
#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/native/config/config_reader.hpp"
#include "apps/desktop/native/config/persisted_config.hpp"

namespace vorsel::desktop {
namespace {

// The four required keys without braces, so that obj() can append optional ones.
constexpr const char* kBase =
    R"("data_dir":"/d","quota_bytes":1,"bootstrap_addrs":[],"listen_port":0)";

// A non-empty extra must start with its own comma. Without extra the text is 70 bytes long, which
// the column in the "trailing characters" row relies on.
std::string obj(const std::string& extra = "") {
  return "{" + std::string(kBase) + extra + "}";
}

// Both readers must turn text into want.
struct AcceptCase {
  std::string text;
  PersistedConfig want;
};

TEST(PersistedConfigReader, AcceptsObjectAndArrayForms) {
  const PersistedConfig base{"/d", 1, {}, 0, "", std::nullopt};
  // Returns a changed copy, so a row states only what differs from base and base stays as it is
  // for the others.
  auto with = [&](auto f) {
    PersistedConfig c = base;
    f(c);
    return c;
  };
  const AcceptCase cases[] = {
      {obj(), base},
      {obj(R"(,"tor_socks_port":null)"), base},
      {obj(R"(,"privacy_mode":"Tor","tor_socks_port":9150)"),
       with([](auto& c) { c.privacy_mode = "Tor"; c.tor_socks_port = 9150; })},
      {obj(R"(,"theme":{"nested":[1,2,{"x":null}]})"), base},
      {R"({"listen_port":65535,"data_dir":"x","quota_bytes":10737418240,"bootstrap_addrs":["/ip4/1.2.3.4/tcp/1","b"]})",
       PersistedConfig{"x", 10737418240ULL, {"/ip4/1.2.3.4/tcp/1", "b"}, 65535, "", std::nullopt}},
      {R"(["/d",1,[],0])", base},
      {R"(["/d",1,[],0,"relay"])", with([](auto& c) { c.privacy_mode = "relay"; })},
      {R"(["/d",1,[],0,"",null])", base},
      {R"({"data_dir":"\u00e9\ud83d\ude00\n","quota_bytes":18446744073709551615,"bootstrap_addrs":[],"listen_port":0})",
       PersistedConfig{"\xc3\xa9\xf0\x9f\x98\x80\n", 18446744073709551615ULL, {}, 0, "", std::nullopt}},
      {" \n\t" + obj() + " \r\n", base},
  };
  for (const auto& c : cases) {
    auto from_text = persisted_config_from_text(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, c.want) << c.text;
    auto from_value = persisted_config_from_json(nlohmann::json::parse(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, c.want) << c.text;
  }
}

// One refused text with the message expected from each reader. An empty file_message means that
// only the refusal is checked, and an empty value_message skips the second reader.
struct RejectCase {
  std::string text;
  std::string file_message;   // with position
  std::string value_message;  // the parsed argument: no position ("" when it cannot be parsed)
};

TEST(PersistedConfigReader, RejectsWithTheReadersMessages) {
  // Columns show where each check happens. A missing field is noticed after the closing brace, so
  // "{}" gives column 2. A repeated key is noticed right after the key, at column 26, before its
  // value. In {"bootstrap_addrs":["a",5]} the 5 is byte 25 but the error says 26, because the list
  // is read up to its bracket before its elements are checked. Syntax errors name the byte itself,
  // such as the 0xff at column 15.
  const RejectCase cases[] = {
      {"{}", "missing field `data_dir` at line 1 column 2", "missing field `data_dir`"},
      {R"({"data_dir":"x","bootstrap_addrs":[]})", "missing field `quota_bytes` at line 1 column 37",
       "missing field `quota_bytes`"},
      {R"({"data_dir":"a","data_dir":"b"})", "duplicate field `data_dir` at line 1 column 26", ""},
      {R"({"data_dir":"/d","quota_bytes":1,"bootstrap_addrs":[],"listen_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 73",
       "invalid value: integer `65536`, expected u16"},
      {R"({"listen_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17",
       "invalid value: integer `-1`, expected u16"},
      {R"({"quota_bytes":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"data_dir":null})", "invalid type: null, expected a string at line 1 column 16",
       "invalid type: null, expected a string"},
      {R"({"bootstrap_addrs":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 26",
       "invalid type: integer `5`, expected a string"},
      {R"({"tor_socks_port":"9050"})", "invalid type: string \"9050\", expected u16 at line 1 column 24",
       "invalid type: string \"9050\", expected u16"},
      {R"({"listen_port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 19",
       "invalid type: boolean `true`, expected u16"},
      {R"(["/d",1,[]])", "invalid length 3, expected struct PersistedConfig with 6 elements at line 1 column 11",
       "invalid length 3, expected struct PersistedConfig with 6 elements"},
      {R"(["/d",1,[],0,"",null,7])", "trailing characters at line 1 column 22",
       "invalid length 7, expected fewer elements in array"},
      {R"("abc")", "invalid type: string \"abc\", expected struct PersistedConfig at line 1 column 5",
       "invalid type: string \"abc\", expected struct PersistedConfig"},
      {"null", "invalid type: null, expected struct PersistedConfig at line 1 column 4",
       "invalid type: null, expected struct PersistedConfig"},
      {"42", "invalid type: integer `42`, expected struct PersistedConfig at line 1 column 2",
       "invalid type: integer `42`, expected struct PersistedConfig"},
      {"", "EOF while parsing a value at line 1 column 0", ""},
      {"  \n  ", "EOF while parsing a value at line 2 column 2", ""},
      {obj() + obj(), "trailing characters at line 1 column 71", ""},
      {"{\n  \"data_dir\": \"x\",\n  oops\n}", "key must be a string at line 3 column 3", ""},
      {"{\"data_dir\":\"x\"", "EOF while parsing an object at line 1 column 15", ""},
      {"{\"data_dir\":\"x\",}", "trailing comma at line 1 column 17", ""},
      {"{\"data_dir\":\"a\xff\"}", "invalid unicode code point at line 1 column 15", ""},
      {"{\"data_dir\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15", ""},
      {"{\"x\":01}", "invalid number at line 1 column 7", ""},
      {std::string(200, '['), "", ""},  // nesting: only that it is refused
  };
  for (const auto& c : cases) {
    auto from_text = persisted_config_from_text(c.text);
    ASSERT_FALSE(from_text.has_value()) << c.text;
    if (!c.file_message.empty()) {
      EXPECT_EQ(from_text.error().message(), c.file_message) << c.text;
    }
    // Must come before the parse call, which throws on malformed text. The repeated-key row is
    // skipped as well: once parsed, the object holds that key a single time and the repeat cannot
    // be seen.
    if (c.value_message.empty()) continue;
    auto from_value = persisted_config_from_json(nlohmann::json::parse(c.text));
    ASSERT_FALSE(from_value.has_value()) << c.text;
    EXPECT_EQ(from_value.error().message(), c.value_message) << c.text;
  }
}

// Both data_dir and bootstrap_addrs are absent from the first text, and bootstrap_addrs and
// listen_port from the second; the one earlier in the field table is named each time, whatever the
// order in the text.
TEST(PersistedConfigReader, FirstMissingRequiredKeyInTableOrderIsNamed) {
  auto r = persisted_config_from_json(nlohmann::json::parse(R"({"listen_port":1,"quota_bytes":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `data_dir`");
  r = persisted_config_from_json(nlohmann::json::parse(R"({"data_dir":"","quota_bytes":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `bootstrap_addrs`");
  // Keys match with regard to case.
  r = persisted_config_from_json(nlohmann::json::parse(R"({"Data_dir":"","quota_bytes":2,"bootstrap_addrs":[],"listen_port":0})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `data_dir`");
}

// Compares the whole text, so a change in indentation, key order or the missing final newline
// fails here.
TEST(PersistedConfigWriter, PrettyFormByteForByte) {
  PersistedConfig c{"/home/u/.local/share/io.vorsel.desktop/storage", 10737418240ULL,
                    {"/ip4/1.2.3.4/tcp/4001/p2p/12D3", "/dns4/x/tcp/1"}, 4001, "relay", 9050};
  EXPECT_EQ(persisted_config_to_pretty(c),
            "{\n"
            "  \"data_dir\": \"/home/u/.local/share/io.vorsel.desktop/storage\",\n"
            "  \"quota_bytes\": 10737418240,\n"
            "  \"bootstrap_addrs\": [\n"
            "    \"/ip4/1.2.3.4/tcp/4001/p2p/12D3\",\n"
            "    \"/dns4/x/tcp/1\"\n"
            "  ],\n"
            "  \"listen_port\": 4001,\n"
            "  \"privacy_mode\": \"relay\",\n"
            "  \"tor_socks_port\": 9050\n"
            "}");
  // Mixes characters that need an escape (quote, backslash, newline, byte 0x01) with two that must
  // stay as they are, the slash and the two UTF-8 bytes of é. It also covers the empty list and
  // the absent port.
  PersistedConfig empty{"q\"\\\n\x01/\xc3\xa9", 0, {}, 0, "", std::nullopt};
  EXPECT_EQ(persisted_config_to_pretty(empty),
            "{\n"
            "  \"data_dir\": \"q\\\"\\\\\\n\\u0001/\xc3\xa9\",\n"
            "  \"quota_bytes\": 0,\n"
            "  \"bootstrap_addrs\": [],\n"
            "  \"listen_port\": 0,\n"
            "  \"privacy_mode\": \"\",\n"
            "  \"tor_socks_port\": null\n"
            "}");
  // What is written reads back as the same record.
  for (const auto& rec : {c, empty}) {
    // Reading back sends the escapes through the text reader, so writer and reader must agree on
    // each of them.
    auto back = persisted_config_from_text(persisted_config_to_pretty(rec));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, rec);
  }
  // The compact form has the same key order and escaping. The two UTF-8 bytes stand in an ordinary
  // literal between the raw ones, because raw literals do not interpret \x.
  EXPECT_EQ(persisted_config_to_json(empty).dump(),
            R"({"data_dir":"q\"\\\n\u0001/)" "\xc3\xa9" R"(","quota_bytes":0,"bootstrap_addrs":[],"listen_port":0,"privacy_mode":"","tor_socks_port":null})");
}

}  // namespace
}  // namespace vorsel::desktop
