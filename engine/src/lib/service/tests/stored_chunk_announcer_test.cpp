// Which chunks the start announces again: from the store's manifests, newest file first,
// only chunks the store holds, every id once, within the node's limit of provided keys.

#include "engine/src/lib/service/stored_chunk_announcer.hpp"

#include <gtest/gtest.h>

#include "engine/src/lib/manifest.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;
using namespace std::chrono_literals;

std::string id_of(char c) { return std::string(64, c); }

class StoredChunksTest : public ::testing::Test {
 protected:
  // A manifest listing `chunks`, modified `age` ago; each id in `stored` gets a chunk file.
  void add_file(char file, std::vector<std::string> chunks, std::chrono::hours age) {
    Manifest m;
    m.file_id = id_of(file);
    m.title = std::string(1, file);
    m.mime = "text/plain";
    m.chunks = std::move(chunks);
    m.original_size = m.chunks.size() * 262'144;
    const fs::path p = dir_.path() / "manifests" / (m.file_id + ".json");
    write_file(p, manifest_to_json_pretty(m));
    fs::last_write_time(p, now_ - age);
  }
  void store_chunk(char c) { write_file(dir_.path() / "chunks" / (id_of(c) + ".bin"), "bytes"); }

  TempDir dir_;
  fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(StoredChunksTest, NewestFilesFirstWithinTheLimit) {
  for (char c : {'a', 'b', 'c', 'e'}) store_chunk(c);
  add_file('1', {id_of('a'), id_of('b')}, 3h);                               // oldest
  add_file('2', {id_of('c'), id_of('a'), id_of('d'), id_of('c')}, 2h);       // d is not stored
  add_file('3', {id_of('e'), "../" + std::string(61, 'e')}, 1h);             // an id that fails the check
  add_file('4', {}, 0h);                                                     // empty file
  write_file(dir_.path() / "manifests" / (id_of('5') + ".json"), "{ not json");
  write_file(dir_.path() / "manifests" / "notes.json", manifest_to_json_pretty(Manifest{}));
  fs::create_directories(dir_.path() / "manifests" / (id_of('6') + ".json"));

  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;
    std::size_t files;
    bool capped;
  };
  const Case cases[] = {
      {100, {id_of('e'), id_of('c'), id_of('a'), id_of('b')}, 3, false},
      {4, {id_of('e'), id_of('c'), id_of('a'), id_of('b')}, 3, false},
      {2, {id_of('e'), id_of('c')}, 2, true},
      {0, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const StoredChunks got = stored_chunks_newest_first(dir_.path(), c.limit);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(got.capped, c.capped);
  }
}

TEST_F(StoredChunksTest, AStoreWithoutManifestsHasNothingToAnnounce) {
  const StoredChunks none = stored_chunks_newest_first(dir_.path(), 1'024);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(none.files, 0u);
  EXPECT_FALSE(none.capped);
}

}  // namespace
}  // namespace vorsel
