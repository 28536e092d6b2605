/*
 * Checks how environment variables are laid over an EngineConfig that is already filled in. Most
 * tests start from configured() and pass a reader built by env_of(), so a test names exactly the
 * variables it sets and no real environment is read. A field that keeps its configured() value
 * shows that its variable was absent or refused. Only the process reader test goes through the
 * real environment.
 */
#include "engine/src/lib/service/env_overrides.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorsel {
namespace {

// The map moves into the closure, so the reader owns its values and stays valid after the argument
// is gone. An absent name gives nullopt, while a name mapped to "" gives an empty string; the
// tests rely on that difference.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EngineConfig configured() {
  EngineConfig c;
  c.data_dir = "/configured";
  c.listen_port = 7000;
  c.bootstrap_addrs = {"/ip4/10.0.0.1/tcp/4001"};
  c.privacy_mode = PrivacyMode::RelayOnly;
  c.tor_socks_port = 9150;
  c.quota_bytes = 123;
  return c;
}

TEST(PortRule, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // One leading plus and leading zeros are accepted, so "00080" is 80. Blanks are not trimmed, and
  // a number past 65535 is refused rather than wrapped, even at twenty digits, which no 64-bit
  // integer holds.
  const Case cases[] = {
      {"4001", 4001}, {"+4001", 4001}, {"0", 0},       {"65535", 65535}, {"00080", 80},
      {"65536", {}},  {"", {}},        {" 4001", {}},  {"4001 ", {}},    {"-1", {}},
      {"+", {}},      {"++1", {}},     {"4e3", {}},    {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.want) << "'" << c.text << "'";
}

TEST(EnvOverrides, NothingSetKeepsConfiguration) {
  const EngineConfig got = apply_env_overrides(configured(), env_of({}));
  EXPECT_EQ(got.data_dir, "/configured");
  EXPECT_EQ(got.listen_port, 7000);
  EXPECT_EQ(got.bootstrap_addrs, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001"});
  EXPECT_EQ(got.privacy_mode, PrivacyMode::RelayOnly);
  EXPECT_EQ(got.tor_socks_port, std::optional<std::uint16_t>(9150));
}

TEST(EnvOverrides, EveryVariableApplies) {
  const EngineConfig got = apply_env_overrides(configured(), env_of({{"NODE_STORAGE", ""},
                                                                     {"LISTEN_PORT", "+4001"},
                                                                     {"BOOTSTRAP_ADDRS", " /a , ,\t/b ,"},
                                                                     {"PRIVACY_MODE", "TOR"},
                                                                     {"TOR_SOCKS_PORT", "9050"},
                                                                     {"QUOTA_BYTES", "1"}}));
  // Set but empty still counts as set here: the empty string replaces "/configured".
  EXPECT_EQ(got.data_dir, "");
  EXPECT_EQ(got.listen_port, 4001);
  // The commas cut the value into " /a ", " ", "\t/b " and an empty tail; each piece is trimmed
  // and the blank ones are dropped, leaving two.
  EXPECT_EQ(got.bootstrap_addrs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(got.privacy_mode, PrivacyMode::Tor);
  EXPECT_EQ(got.tor_socks_port, std::optional<std::uint16_t>(9050));
  // QUOTA_BYTES is in the reader, yet the configured 123 stays: this variable is not among the
  // overrides.
  EXPECT_EQ(got.quota_bytes, 123u);
}

TEST(EnvOverrides, UnparsableValuesKeepConfiguration) {
  for (const char* port : {"65536", "", " 4001", "-1"}) {
    const EngineConfig got =
        apply_env_overrides(configured(), env_of({{"LISTEN_PORT", port}, {"TOR_SOCKS_PORT", port}}));
    EXPECT_EQ(got.listen_port, 7000) << port;
    EXPECT_EQ(got.tor_socks_port, std::optional<std::uint16_t>(9150)) << port;
    // The streaming port has no configured value to fall back on, so a refused or absent value
    // reads as 0.
    EXPECT_EQ(streaming_port_from_env(env_of({{"STREAMING_PORT", port}})), 0) << port;
  }
  EXPECT_EQ(streaming_port_from_env(env_of({{"STREAMING_PORT", "+8080"}})), 8080);
  EXPECT_EQ(streaming_port_from_env(env_of({})), 0);
}

TEST(EnvOverrides, PrivacyModeWords) {
  struct Case {
    const char* text;
    PrivacyMode want;
  };
  // Letter case is ignored, but the word must match whole, with no trimming. An unknown word
  // leaves configured()'s RelayOnly in place, which is what the rows with blanks and the empty one
  // expect.
  const Case cases[] = {
      {"normal", PrivacyMode::Normal},       {"Relay_Only", PrivacyMode::RelayOnly},
      {"relay", PrivacyMode::RelayOnly},     {"RELAYONLY", PrivacyMode::RelayOnly},
      {"tor", PrivacyMode::Tor},             {"relay-only", PrivacyMode::RelayOnly /* unchanged */},
      {" tor", PrivacyMode::RelayOnly},      {"tor ", PrivacyMode::RelayOnly},
      {"", PrivacyMode::RelayOnly},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_env_overrides(configured(), env_of({{"PRIVACY_MODE", c.text}})).privacy_mode, c.want) << c.text;
}

TEST(EnvOverrides, EmptyBootstrapValueClearsTheList) {
  EXPECT_TRUE(apply_env_overrides(configured(), env_of({{"BOOTSTRAP_ADDRS", ""}})).bootstrap_addrs.empty());
  // The bytes around /x are a no-break space and an ideographic space, so trimming must follow
  // Unicode white space and not just ASCII.
  EXPECT_EQ(parse_bootstrap_list("\xC2\xA0/x\xE3\x80\x80,/y"), (std::vector<std::string>{"/x", "/y"}));
}

TEST(EnvOverrides, ProcessReaderRefusesNonUtf8) {
  ::setenv("VORSEL_TEST_ENV_BAD", "\xff\xfe", 1);
  ::setenv("VORSEL_TEST_ENV_GOOD", "caf\xC3\xA9", 1);
  // 0xFF and 0xFE never occur in UTF-8. Such a value reads as nullopt, the same answer as for an
  // unset variable.
  EXPECT_EQ(read_process_env("VORSEL_TEST_ENV_BAD"), std::nullopt);
  EXPECT_EQ(read_process_env("VORSEL_TEST_ENV_GOOD"), std::optional<std::string>("caf\xC3\xA9"));
  EXPECT_EQ(read_process_env("VORSEL_TEST_ENV_UNSET_X"), std::nullopt);
}

TEST(ForceRemoteChunks, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // Only "1" and "true" in any letter case switch it on; the whole value must match, so "11",
  // "truee" and padded forms are false.
  const Case cases[] = {{"1", true},   {"true", true},   {"TRUE", true}, {"tRuE", true}, {std::nullopt, false},
                        {"yes", false}, {"0", false},     {" 1", false},  {"true ", false}, {"", false},
                        {"11", false},  {"truee", false}};
  for (const auto& c : cases) EXPECT_EQ(force_remote_chunks(c.value), c.want) << c.value.value_or("<unset>");
}

}  // namespace
}  // namespace vorsel
