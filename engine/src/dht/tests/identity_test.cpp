// The identity file: where it is, its 68 bytes, its permissions, and what is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "engine/src/dht/identity.hpp"
#include "engine/src/dht/tests/node_fixture.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty bytes rather than an error, so a missing key shows up
// as size 0 in the checks below.
libp2p::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return libp2p::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating drops whatever the file held before, and the stream closes on return, so the bytes
// are written out before the loader opens the file.
void write_file(const fs::path& p, const libp2p::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The id is derived from the public key alone, so equal strings mean the same identity without
// touching the secret.
std::string peer_of(const libp2p::crypto::Ed25519Keypair& k) {
  return libp2p::PeerId::from_public_key(k.public_key()).to_string();
}

// Both variables are cleared before each test and put back after it, so a key path or storage
// folder set in the caller's shell cannot redirect a test away from its temporary folder.
struct IdentityTest : ::testing::Test {
  TempDir dir;
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv no_storage{"NODE_STORAGE", std::nullopt};
};

TEST_F(IdentityTest, CreatedOnceOwnerOnlyThenReadBack) {
  auto first = load_or_create_keypair(dir.str());
  ASSERT_TRUE(first) << first.error().full();
  const fs::path file = dir.path() / "identity.key";
  auto bytes = read_file(file);
  // Must stop the test on failure: the checks below index the first four bytes and step 36 bytes
  // in.
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ((libp2p::Bytes{bytes[0], bytes[1], bytes[2], bytes[3]}), (libp2p::Bytes{0x08, 0x01, 0x12, 0x40}));
  // The layout is 4 header bytes, 32 secret bytes (4 to 35) and 32 public bytes (36 to 67); the
  // header's last byte, 0x40, is the 64 bytes that follow it.
  EXPECT_TRUE(std::equal(bytes.begin() + 36, bytes.end(), first->public_bytes().begin()));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_or_create_keypair(dir.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(peer_of(*second), peer_of(*first));
  EXPECT_EQ(read_file(file), bytes);
}

TEST_F(IdentityTest, RefusedFilesAreLeftAsTheyAre) {
  const fs::path file = dir.path() / "identity.key";
  const auto good = encode_identity(libp2p::crypto::Ed25519Keypair::generate());
  auto altered = good;
  altered[60] ^= 0x01;  // public half no longer the secret's
  auto rsa = good;
  rsa[1] = 0x00;  // key type RSA
  // Here the length byte 0x20 matches the 32 secret bytes that follow, so the 36-byte file is
  // consistent in itself and is refused only for lacking the public half.
  auto short_data = libp2p::Bytes{0x08, 0x01, 0x12, 0x20};
  short_data.insert(short_data.end(), good.begin() + 4, good.begin() + 36);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::pair<const char*, libp2p::Bytes>> cases = {
      {"altered public half", altered},
      {"empty file", {}},
      {"RSA key type", rsa},
      {"32 data bytes", short_data},
      {"trailing byte", trailing},
      {"not protobuf", libp2p::Bytes(68, 0xff)},
  };
  for (const auto& [name, bytes] : cases) {
    write_file(file, bytes);
    auto r = load_or_create_keypair(dir.str());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "invalid identity key at " + file.string()) << name;
    // A loader that answered a bad file by saving a new key would destroy the old identity;
    // comparing the bytes catches that.
    EXPECT_EQ(read_file(file), bytes) << name << ": the file must keep its bytes";
  }
}

TEST_F(IdentityTest, UnreadablePathIsNotReplaced) {
  // A directory where the file should be cannot be read (even by root); it must stay.
  const fs::path file = dir.path() / "identity.key";
  // The inner folder shows at the end that the directory was not cleared and recreated.
  fs::create_directories(file / "inside");
  auto r = load_or_create_keypair(dir.str());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(file.string()), std::string::npos) << "the OS text only";
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST_F(IdentityTest, PathPrecedence) {
  const std::string storage = (dir.path() / "storage").string();
  const std::string env_storage = (dir.path() / "env-storage").string();
  const std::string key_path = (dir.path() / "a" / "b" / "my.key").string();
  {
    EXPECT_EQ(identity_path(std::nullopt), fs::path(".") / "identity.key");
    ScopedEnv s("NODE_STORAGE", env_storage);
    EXPECT_EQ(identity_path(std::nullopt), fs::path(env_storage) / "identity.key");
    EXPECT_EQ(identity_path(storage), fs::path(storage) / "identity.key");
    // The overrides pile up within this block and are undone in reverse order at its end, so the
    // next block starts with both variables unset again.
    ScopedEnv k("NODE_KEY_PATH", key_path);
    EXPECT_EQ(identity_path(storage), fs::path(key_path));
    // Set but empty still counts as set: the result is an empty path, not a fall back to the
    // storage folder.
    ScopedEnv empty("NODE_KEY_PATH", "");
    EXPECT_EQ(identity_path(storage), fs::path(""));
  }
  {
    // Not valid UTF-8 counts as absent.
    ScopedEnv bad("NODE_STORAGE", std::string("\xff\xfe"));
    EXPECT_EQ(identity_path(std::nullopt), fs::path(".") / "identity.key");
  }
}

TEST_F(IdentityTest, KeyPathInMissingFoldersIsCreated) {
  const fs::path key_path = dir.path() / "x" / "y" / "node.key";
  ScopedEnv k("NODE_KEY_PATH", key_path.string());
  auto r = load_or_create_keypair(std::nullopt);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(key_path).size(), 68u);
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key"));
}

// The storage folder passed in is usable, yet it does not rescue the call: the empty path wins,
// and opening it gives ENOENT.
TEST_F(IdentityTest, EmptyKeyPathFailsWithTheWriteError) {
  ScopedEnv k("NODE_KEY_PATH", "");
  auto r = load_or_create_keypair(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace vorsel::test
