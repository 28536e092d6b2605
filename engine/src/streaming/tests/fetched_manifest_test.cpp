// A manifest record from the network whose chunk list is another file's: every chunk passes
// its own id, so only the whole file can show the lie. The server must not complete an
// answer of the wrong bytes, must drop what it fetched, and must then serve the honest record.

#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;

struct TwoFiles {
  Bytes x, y;
  Manifest honest, lie;  // both for X; the lie lists Y's chunks
};

class FetchedManifest : public ServerFixture {
 protected:
  // X's chunks come only over gossip; Y lies in the store as another file's.
  TwoFiles two_files() {
    TwoFiles f;
    f.x = pattern_bytes(2 * kChunkSize + 300, 41);
    f.y = pattern_bytes(f.x.size(), 42);
    f.honest = share(f.x, "video/mp4", kChunkSize, false);
    fs::remove(dir.path() / "manifests" / (f.honest.file_id + ".json"));
    for (std::size_t i = 0; i < f.honest.chunks.size(); ++i) {
      const auto off = static_cast<std::ptrdiff_t>(i * kChunkSize);
      const auto end = std::min<std::ptrdiff_t>(off + static_cast<std::ptrdiff_t>(kChunkSize), static_cast<std::ptrdiff_t>(f.x.size()));
      network->set_gossip_answer(f.honest.chunks[i], Bytes(f.x.begin() + off, f.x.begin() + end));
    }
    const Manifest y = share(f.y);
    fs::remove(dir.path() / "manifests" / (y.file_id + ".json"));
    f.lie = f.honest;
    f.lie.chunks = y.chunks;
    return f;
  }
  void publish(const Manifest& m) {
    network->set_record("manifest:" + m.file_id, libp2p::to_bytes(manifest_to_json_compact(m)));
  }
  fs::path own(const Manifest& m) const { return dir.path() / "manifests" / (m.file_id + ".json"); }
  fs::path fetched(const Manifest& m) const { return dir.path() / "manifests" / (m.file_id + ".fetched.json"); }
};

TEST_F(FetchedManifest, WholeAnswerOfTheWrongBytesIsCutAndTheHonestRecordThenServed) {
  const TwoFiles f = two_files();
  publish(f.lie);
  const std::string text = raw_exchange("GET " + at("/stream/" + f.honest.file_id) + " HTTP/1.1\r\nHost: " + host() +
                                        "\r\n\r\n");
  ASSERT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 300);
  EXPECT_NE(text.find("content-length: " + std::to_string(f.x.size())), std::string::npos);
  const auto body_at = text.find("\r\n\r\n") + 4;
  // The last part is withheld: the client never holds a whole answer that is not X.
  EXPECT_EQ(text.size() - body_at, 2 * kChunkSize);
  EXPECT_FALSE(fs::exists(fetched(f.lie)));
  EXPECT_FALSE(fs::exists(own(f.lie)));
  EXPECT_TRUE(logs.contains("fetched manifest and 0 damaged chunk(s) dropped"));
  EXPECT_TRUE(logs.contains("[streaming] fetch_byte_range failed: file hash mismatch"));

  publish(f.honest);
  const auto answer = get("/stream/" + f.honest.file_id);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, libp2p::as_string(f.x));
  EXPECT_EQ(network->record_calls(), 2);
  // Matched whole: from now on the manifest is one this node vouches for.
  EXPECT_TRUE(fs::exists(own(f.honest)));
  EXPECT_FALSE(fs::exists(fetched(f.honest)));
  EXPECT_EQ(manifest_from_json(read_file(own(f.honest))).value(), f.honest);
}

TEST_F(FetchedManifest, RangeOfALyingManifestIsCheckedFromTheStore) {
  TwoFiles f = two_files();
  // One listed chunk lies damaged in the store: it goes along with the manifest.
  const Bytes damaged = pattern_bytes(300, 43);
  const std::string damaged_id = f.lie.chunks.back();
  write_file(chunk_path(damaged_id), damaged);
  publish(f.lie);
  const auto range = get("/stream/" + f.lie.file_id, {{"range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206u);  // a part cannot be checked on its own
  // Every chunk is in the store, so the file is checked there after the answer.
  EXPECT_TRUE(network->wait_until([&] { return !fs::exists(fetched(f.lie)); }));
  EXPECT_FALSE(fs::exists(own(f.lie)));
  EXPECT_TRUE(network->wait_until([&] { return !fs::exists(chunk_path(damaged_id)); }));
  EXPECT_TRUE(fs::exists(chunk_path(f.lie.chunks.front())));
  // The check logs once its removals are done, so the line may trail them.
  EXPECT_TRUE(network->wait_until([&] { return logs.contains("fetched manifest and 1 damaged chunk(s) dropped"); }));

  publish(f.honest);
  const auto honest = get("/stream/" + f.honest.file_id, {{"range", "bytes=0-99"}});
  EXPECT_EQ(honest.status, 206u);
  EXPECT_EQ(honest.body, libp2p::as_string(f.x).substr(0, 100));
}

TEST_F(FetchedManifest, OneChunkRecordMustNameTheFileItself) {
  const Bytes x = pattern_bytes(1000, 44), z = pattern_bytes(1000, 45);
  Manifest lie;
  lie.file_id = chunk_id_of(x);
  lie.mime = "image/png";
  lie.original_size = z.size();
  lie.chunks = {chunk_id_of(z)};
  write_file(chunk_path(lie.chunks[0]), z);
  publish(lie);
  const auto answer = get("/stream/" + lie.file_id);
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.body, "manifest not found: manifest of a one-chunk file names another chunk");
  EXPECT_FALSE(fs::exists(fetched(lie)));
  // An empty file has an id of its own; a chunk-less record for any other id is refused.
  Manifest empty = lie;
  empty.original_size = 0;
  empty.chunks.clear();
  publish(empty);
  EXPECT_EQ(get("/manifest/" + lie.file_id).body,
            "manifest not found: manifest lists no chunk for a file that is not empty");
}

}  // namespace
}  // namespace vorsel::streaming::testing
