/*
 * Checks how a request path finds its embedded asset, which content type it gets and how script
 * digests enter the content security policy. The lookup cases use small tables made here, while
 * EmbeddedPage reads the assets built into the program and compares their digests with ones
 * computed afresh.
 */
#include "apps/desktop/native/shell/asset_lookup.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "apps/desktop/native/shell/content_security_policy.hpp"

namespace vorsel::desktop::shell {
namespace {

TEST(AssetLookup, FollowsTheLookupOrderAndFallsBackToThePage) {
  // Holds both "/about" and "/about.html", so the exact path has to win. The data is empty because
  // only the key found is compared.
  static constexpr EmbeddedAsset kTable[] = {
      {"/index.html", {}, 0},   {"/assets/app.js", {}, 0}, {"/about.html", {}, 0},
      {"/about", {}, 0},        {"/docs/index.html", {}, 0}, {"/a b.svg", {}, 0},
  };
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},   // one trailing slash dropped
      {"/about", "/about"},                    // the path itself before ".html"
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.svg", "/a b.svg"},              // decoded before lookup
      {"/%61ssets/app.js", "/assets/app.js"},
      {"/no/such/thing", "/index.html"},       // last fallback
      {"/bad%zzescape", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* a = find_asset(kTable, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->key, c.key) << c.request;
  }
  // With no exact "/about" entry, the ".html" form must be tried before the fallback to the index
  // page.
  static constexpr EmbeddedAsset kAbout[] = {{"/about.html", {}, 0}, {"/index.html", {}, 0}};
  EXPECT_EQ(find_asset(kAbout, "/about")->key, "/about.html");
}

TEST(AssetLookup, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-lGqkxBio.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-0opHItUL.css"), "text/css");
  EXPECT_EQ(content_type_for("/vorsel.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
}

// Builds a policy source from the digest of the given bytes. The 32 bytes become 44 base64
// characters, so the zeroed buffer of 64 has room for the terminator.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedPage, InflatesAndCarriesTheScriptDigest) {
  const auto assets = embedded_assets();
  ASSERT_NE(find_asset(assets, "/"), nullptr);
  std::vector<std::string> expected;
  for (const auto& a : assets) {
    auto bytes = inflate(a);
    ASSERT_TRUE(bytes) << a.key;
    EXPECT_EQ(bytes->size(), a.served_size);
    // Allows the packed form to be up to 31 bytes longer than the served one, as small or dense
    // data can grow when packed.
    EXPECT_LT(a.packed.size(), a.served_size + 32) << a.key;
    // The digest is taken over the inflated bytes, not the packed ones.
    if (a.key.ends_with(".js")) expected.push_back(sha256_source(*bytes));
  }
  // Exactly one script is expected; a page build that splits its script has to change this count
  // and the one below.
  ASSERT_EQ(expected.size(), 1u);
  const auto digests = script_digests();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0], expected[0]);
  EXPECT_EQ(digests[0].size(), std::string_view("'sha256-'").size() + 44);

  // A damaged stream is an error, not a short page.
  const auto& page = *find_asset(assets, "/index.html");
  // Keeps the first half of the stream but the full served size, so inflate() has to notice the
  // early end.
  std::vector<unsigned char> cut(page.packed.begin(), page.packed.begin() + page.packed.size() / 2);
  EXPECT_FALSE(inflate(EmbeddedAsset{page.key, cut, page.served_size}));
}

TEST(ContentSecurityPolicy, AppendsDigestsToScriptSrcOnly) {
  // Pins the length, so an edit that changes it fails here as well as in the full text below.
  EXPECT_EQ(kContentSecurityPolicy.size(), 357u);
  const std::string_view digest[] = {"'sha256-abc='"};
  const std::string header = policy_header(kContentSecurityPolicy, digest);
  EXPECT_EQ(header,
            "default-src 'self'; img-src 'self' asset://localhost data: blob:; media-src 'self' "
            "asset://localhost http://127.0.0.1:* http://localhost:*; connect-src 'self' asset://localhost "
            "http://127.0.0.1:* http://localhost:*; frame-src 'self' asset://localhost http://127.0.0.1:* "
            "http://localhost:*; script-src 'self' 'unsafe-inline' 'sha256-abc='; style-src 'self' "
            "'unsafe-inline'");
  EXPECT_EQ(policy_header(kContentSecurityPolicy, {}), kContentSecurityPolicy);
  // A policy without script-src gets the directive added at its end, holding just the digests.
  EXPECT_EQ(policy_header("default-src 'self'", digest), "default-src 'self'; script-src 'sha256-abc='");
}

}  // namespace
}  // namespace vorsel::desktop::shell
