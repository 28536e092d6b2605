// Our BLAKE3 wrapper against the independent b3sum tool, on the official test pattern.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/src/lib/blake3.hpp"

namespace {

// The period 251 is prime, so the pattern does not line up with power-of-two block sizes, and
// blocks hashed in the wrong order would change the digest.
std::vector<uint8_t> test_pattern(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Hashes the data through a temporary file and the command-line tool. The result is empty when the
// tool cannot run, which the caller's check for 64 characters catches.
std::string b3sum_of(const std::vector<uint8_t>& data) {
  auto path = std::filesystem::temp_directory_path() /
              ("vorsel-b3-" + std::to_string(::getpid()) + "-" + std::to_string(data.size()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // The stream's scope has ended by now, so all bytes are in the file before the tool opens it.
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Blake3Pattern : public ::testing::TestWithParam<size_t> {};

TEST_P(Blake3Pattern, MatchesB3sumOneShotAndIncremental) {
  const auto data = test_pattern(GetParam());
  const std::string expected = b3sum_of(data);
  ASSERT_EQ(expected.size(), 64u) << "b3sum not available or failed";

  EXPECT_EQ(vorsel::blake3::digest_hex(data), expected);

  // Odd-sized pieces cross every internal block and chunk boundary.
  vorsel::blake3::Hasher h;
  for (size_t off = 0; off < data.size();) {
    // The piece size follows the offset: 1 byte at 0, 2 at 1, 4 at 3, 8 at 7, at most 997, and the
    // last piece is cut to what remains.
    size_t n = std::min<size_t>(1 + off % 997, data.size() - off);
    h.update(std::span(data).subspan(off, n));
    off += n;
  }
  EXPECT_EQ(h.finalize_hex(), expected);
}

// Lengths at and beside 1024, the BLAKE3 chunk size, then 256 KiB with and without one more byte,
// and 1 MiB plus one.
INSTANTIATE_TEST_SUITE_P(Lengths, Blake3Pattern,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 262144, 262145, 1048577));

// The expected digest is written out, so this test does not need b3sum.
TEST(Blake3, HexIsLowerCaseOfKnownEmptyDigest) {
  EXPECT_EQ(vorsel::blake3::digest_hex(std::string_view{}),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
