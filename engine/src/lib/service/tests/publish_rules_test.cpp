/*
 * Checks the rules around publishing a file: which put errors mean that no peer took the record,
 * how many chunks a size needs, how large the manifest record will be, and whether a manifest fits
 * the file id asked for. The size and shape checks both rest on the chunk count, which rounds up
 * to whole chunks of 262,144 bytes.
 */
#include "engine/src/lib/service/publish_rules.hpp"

#include <gtest/gtest.h>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest_trust.hpp"

namespace vorsel {
namespace {

TEST(PutFailure, TextsThatMeanStoredLocallyOnly) {
  struct Case {
    const char* text;
    bool no_peers;
  };
  // Either "QuorumFailed" or "success: []" is enough, so the second row counts although one peer
  // is listed. Case and spacing must match exactly.
  const Case cases[] = {
      {"dht put failed: QuorumFailed { key: Key(b\"manifest:ab\"), success: [], quorum: 11 }", true},
      {"QuorumFailed { success: [PeerId(\"12D3\")], quorum: 11 }", true},
      {"put failed: success: []", true},
      {"network loop closed", false},
      {"MaxRecords", false},
      {"ValueTooLarge", false},
      {"quorumfailed", false},
      {"success: [ ]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(put_failed_for_want_of_peers(c.text), c.no_peers) << c.text;
}

TEST(ChunkCount, Edges) {
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(1), 1u);
  EXPECT_EQ(chunk_count(262'144), 1u);
  EXPECT_EQ(chunk_count(262'145), 2u);
  EXPECT_EQ(chunk_count(kMaxShareSize), 40'960u);
}

TEST(ManifestRecordSize, MatchesTheCompactForm) {
  // The size is computed without a chunk list, so it must equal the real JSON byte for byte,
  // including the escaped quotes in the title. These sizes give 0, 1, 1, 2 and 11 chunks, covering
  // the missing comma at zero and one.
  for (std::uint64_t size : {0ull, 1ull, 262'144ull, 262'145ull, 10ull * 262'144 + 7}) {
    Manifest m;
    m.file_id = std::string(64, 'f');
    m.title = "Title \"quoted\" \xC3\xA9";
    m.mime = "video/mp4";
    m.original_size = size;
    for (std::uint64_t i = 0; i < chunk_count(size); ++i) m.chunks.push_back(std::string(64, 'c'));
    EXPECT_EQ(manifest_record_size(m.title, m.mime, size), manifest_to_json_compact(m).size()) << size;
  }
  // About 990 chunks is where the record store starts refusing, with a short title.
  EXPECT_LT(manifest_record_size("t", "video/mp4", 980 * kChunkSize), kMaxRecordValueBytes);
  EXPECT_GE(manifest_record_size("t", "video/mp4", 1000 * kChunkSize), kMaxRecordValueBytes);
}

TEST(ManifestCheck, RefusesWhatDoesNotDescribeTheFile) {
  Manifest good;
  good.file_id = std::string(64, 'a');
  good.original_size = 262'145;
  good.chunk_size = kChunkSize;
  good.chunks = {std::string(64, '1'), std::string(64, '2')};
  EXPECT_TRUE(check_manifest_shape(good, std::string(64, 'a')));
  // The id is compared without regard to hex letter case.
  EXPECT_TRUE(check_manifest_shape(good, std::string(64, 'A')));
  EXPECT_FALSE(check_manifest_shape(good, std::string(64, 'b')));

  Manifest zero_chunk = good;
  zero_chunk.chunk_size = 0;
  EXPECT_FALSE(check_manifest_shape(zero_chunk, good.file_id));
  Manifest short_list = good;
  // 262,145 bytes need two chunks, so a list of one is refused.
  short_list.chunks.pop_back();
  EXPECT_FALSE(check_manifest_shape(short_list, good.file_id));
  // Only the empty file has no chunk.
  Manifest empty;
  empty.file_id = blake3::digest_hex(std::string_view());
  EXPECT_TRUE(check_manifest_shape(empty, empty.file_id));
  empty.original_size = 5;
  EXPECT_FALSE(check_manifest_shape(empty, empty.file_id));
  empty.original_size = 0;
  // With size 0 and no chunks, the id must still be the digest of empty input; another file's id
  // is refused.
  empty.file_id = good.file_id;
  EXPECT_FALSE(check_manifest_shape(empty, good.file_id));
}

}  // namespace
}  // namespace vorsel
