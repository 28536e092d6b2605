// Whole engines on 127.0.0.1 without peers: start rules, status, sharing, download from the
// local store and preview copies.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <list>

#include <boost/asio/post.hpp>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/service/engine_runtime.hpp"
#include "engine/src/lib/service/file_io.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;

class EngineLocalTest : public ::testing::Test {
 protected:
  CleanEnv env_;
  LogCapture logs_;
  TempDir dir_;
  TempDir files_;
};

std::string sparse_file(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return p.string();
}

Manifest stored_manifest(const fs::path& data_dir, const std::string& id) {
  auto m = manifest_from_json(read_file(data_dir / "manifests" / (id + ".json")));
  EXPECT_TRUE(m) << (m ? "" : m.error().full());
  return m ? *m : Manifest{};
}

TEST_F(EngineLocalTest, UnstartedEngineReportsDefaultsAndRefusesOperations) {
  EngineHandle engine;
  const EngineStats s = engine.stats();
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.peer_id);
  EXPECT_FALSE(s.data_dir);
  EXPECT_TRUE(s.listen_addrs.empty());
  EXPECT_EQ(s.storage_used_bytes, 0u);
  EXPECT_EQ(s.storage_quota_bytes, 2'147'483'648u);
  EXPECT_FALSE(s.tor_connected);
  EXPECT_EQ(s.privacy_mode, PrivacyMode::Normal);

  const std::string id(64, 'a');
  EXPECT_EQ(engine.get_stream_url(id).error().message(), "engine not started");
  EXPECT_EQ(engine.share_file("/etc/hostname", "t").error().message(), "engine not started");
  EXPECT_EQ(engine.manifest_get(id).error().message(), "engine not started");
  EXPECT_EQ(engine.download_to_path(id, "/tmp/x").error().message(), "engine not started");
  EXPECT_EQ(engine.prepare_preview(id).error().message(), "engine not started");
  // The query length comes first, even before the state.
  EXPECT_EQ(engine.search(std::string(501, 'a')).error().message(), "query too long (max 500 characters)");
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xE6\x97\xA5";
  EXPECT_EQ(engine.search(wide).error().message(), "engine not started");
}

TEST_F(EngineLocalTest, SecondStartChangesNothing) {
  TempDir other;
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path(), 5'000'000)));
  EXPECT_TRUE(logs_.contains("[engine] privacy_mode=Normal tor_socks_port=None"));
  for (const char* folder : {"chunks", "manifests", "index", "downloads"})
    EXPECT_TRUE(fs::is_directory(dir_.path() / folder)) << folder;
  const EngineStats first = engine.stats();
  ASSERT_TRUE(first.started);
  ASSERT_TRUE(first.peer_id);

  EngineConfig changed = local_config(other.path(), 1);
  changed.privacy_mode = PrivacyMode::Tor;
  EXPECT_TRUE(engine.start_with_config(changed));
  const EngineStats again = engine.stats();
  EXPECT_EQ(again.data_dir, dir_.path().string());
  EXPECT_EQ(again.storage_quota_bytes, 5'000'000u);
  EXPECT_EQ(again.peer_id, first.peer_id);
  EXPECT_EQ(again.privacy_mode, PrivacyMode::Normal);
  EXPECT_FALSE(fs::exists(other.path() / "chunks"));

  const std::string id(64, 'b');
  auto url = engine.get_stream_url(id);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(url->ends_with("/stream/" + id));
  // Behind a secret of the process: a second address carries the same one.
  const std::string path = url->substr(url->find('/', 7));
  EXPECT_TRUE(path.starts_with("/s/")) << path;
  EXPECT_EQ(path.size(), 3 + 32 + 8 + 64) << path;
  EXPECT_EQ(*engine.get_stream_url(std::string(64, 'f')), url->substr(0, url->size() - 64) + std::string(64, 'f'));
  EXPECT_EQ(engine.get_stream_url(std::string(63, 'a')).error().message(), "invalid id length: expected 64, got 63");
  EXPECT_EQ(engine.get_stream_url(std::string(63, 'a') + "g").error().message(),
            "invalid id format: must be hex characters only");
}

TEST_F(EngineLocalTest, FailedStartLeavesNothingRunningAndALaterStartSucceeds) {
  HeldPort taken;
  const std::uint16_t listen = free_port();
  ScopedEnv streaming("STREAMING_PORT", std::to_string(taken.port()));
  ScopedEnv listen_env("LISTEN_PORT", std::to_string(listen));

  EngineHandle engine;
  auto first = engine.start_with_config(local_config(dir_.path()));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("(os error 98)"), std::string::npos) << first.error().full();
  EXPECT_FALSE(engine.stats().started);
  // The node's listener went with the run-time.
  EXPECT_FALSE(can_connect(listen));

  taken.release();
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path()))) << "a later start runs again";
  EXPECT_TRUE(engine.stats().started);
  EXPECT_TRUE(can_connect(listen));
  auto url = engine.get_stream_url(std::string(64, 'c'));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:" + std::to_string(taken.port()) + "/s/"));
}

TEST_F(EngineLocalTest, ShareCutsChunksOnceAndStoresTheManifest) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));

  const std::string half = random_bytes(262'144, 7);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t chunks;
    std::size_t distinct;
  };
  const Case cases[] = {
      {"empty.txt", "", 0, 0},
      {"short.bin", random_bytes(1000, 3), 1, 1},
      {"one.bin", random_bytes(262'144, 1), 1, 1},
      {"two.bin", random_bytes(262'145, 2), 2, 2},
      {"halves.bin", half + half, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = files_.path() / c.name;
    write_file(file, c.bytes);
    const std::size_t chunk_files_before = count_files(dir_.path() / "chunks");
    auto id = engine.share_file(file.string(), "");
    ASSERT_TRUE(id) << id.error().full();
    EXPECT_EQ(*id, blake3::digest_hex(c.bytes));
    const Manifest m = stored_manifest(dir_.path(), *id);
    EXPECT_EQ(m.original_size, c.bytes.size());
    EXPECT_EQ(m.chunk_size, 262'144u);
    ASSERT_EQ(m.chunks.size(), c.chunks);
    EXPECT_EQ(count_files(dir_.path() / "chunks") - chunk_files_before, c.distinct);
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      const std::string piece = c.bytes.substr(i * 262'144, 262'144);
      EXPECT_EQ(m.chunks[i], blake3::digest_hex(piece));
      EXPECT_EQ(read_file(dir_.path() / "chunks" / (m.chunks[i] + ".bin")), piece);
    }
  }
  EXPECT_TRUE(logs_.contains("[engine] announcing provider for 0 chunks"));
  EXPECT_EQ(stored_manifest(dir_.path(), blake3::digest_hex("")).mime, "text/plain");
  // No peers: the manifest stays in this node's store only, and the share succeeds.
  EXPECT_TRUE(logs_.contains("manifest NOT published to DHT (no peers) - file stored locally only: "));

  // The same content again under another title: same id, new title, nothing rewritten.
  const fs::path again = files_.path() / "again.mp4";
  write_file(again, half + half);
  const auto chunk_time = fs::last_write_time(dir_.path() / "chunks" / (blake3::digest_hex(half) + ".bin"));
  auto id = engine.share_file(again.string(), "Other");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, blake3::digest_hex(half + half));
  EXPECT_EQ(stored_manifest(dir_.path(), *id).title, "Other");
  EXPECT_EQ(stored_manifest(dir_.path(), *id).mime, "video/mp4");
  EXPECT_EQ(fs::last_write_time(dir_.path() / "chunks" / (blake3::digest_hex(half) + ".bin")), chunk_time);
  EXPECT_TRUE(fs::exists(dir_.path() / "index" / "kw_other.json"));

  // A word too long for an index file name does not fail the share after its chunks.
  const fs::path wordy = files_.path() / "wordy.txt";
  write_file(wordy, "w");
  auto long_word = engine.share_file(wordy.string(), std::string(300, 'w') + " short");
  ASSERT_TRUE(long_word) << long_word.error().full();
  EXPECT_TRUE(fs::exists(dir_.path() / "index" / "kw_short.json"));
}

TEST_F(EngineLocalTest, ShareRefusalsWriteNothing) {
  const fs::path small = files_.path() / "small.bin";
  write_file(small, random_bytes(1000, 3));
  {
    // Quota: used + size may equal the quota, not exceed it.
    TempDir d;
    EngineHandle engine;
    ASSERT_TRUE(engine.start_with_config(local_config(d.path(), 999)));
    auto refused = engine.share_file(small.string(), "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "quota exceeded: used=0 + file=1000 > quota=999");
    EXPECT_EQ(count_files(d.path() / "chunks"), 0u);
    EXPECT_EQ(count_files(d.path() / "manifests"), 0u);
  }
  {
    TempDir d;
    EngineHandle engine;
    ASSERT_TRUE(engine.start_with_config(local_config(d.path(), 1000)));
    EXPECT_TRUE(engine.share_file(small.string(), ""));
  }
  {
    // The keyword index, which other peers' announcements fill, counts as storage in use.
    TempDir d;
    write_file(d.path() / "index" / "kw_spam.json", std::string(500, 'i'));
    EngineHandle engine;
    ASSERT_TRUE(engine.start_with_config(local_config(d.path(), 1499)));
    EXPECT_EQ(engine.stats().storage_used_bytes, 500u);
    auto refused = engine.share_file(small.string(), "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "quota exceeded: used=500 + file=1000 > quota=1499");
    EXPECT_EQ(count_files(d.path() / "chunks"), 0u);
  }

  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(files_.path() / "missing").string(), "file does not exist"},
      {sparse_file(files_.path() / "limit+1.bin", 10'737'418'241ULL),
       "file too large: 10737418241 bytes (max 10737418240 bytes / 10 GB)"},
      // Exactly at the size limit the size test passes; the default quota then refuses it.
      {sparse_file(files_.path() / "limit.bin", 10'737'418'240ULL),
       "quota exceeded: used=0 + file=10737418240 > quota=2147483648"},
      {files_.path().string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = engine.share_file(c.path, "");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  // A manifest the DHT would refuse (1000 chunks) is refused before any chunk is written.
  auto big = engine.share_file(sparse_file(files_.path() / "wide.bin", 1000 * 262'144ULL), "");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("66560"), std::string::npos) << big.error().message();
  EXPECT_EQ(count_files(dir_.path() / "chunks"), 0u);
  EXPECT_EQ(engine.stats().storage_used_bytes, 0u);

  // Peers drop the announcement of a title over 1,024 bytes: such a share is refused before
  // anything is written. The limit counts bytes, not characters.
  const std::string e_acute = "\xc3\xa9";
  std::string wide_title;
  for (int i = 0; i < 513; ++i) wide_title += e_acute;  // 513 characters, 1,026 bytes
  const struct {
    std::string title;
    const char* error;
  } titles[] = {
      {std::string(1025, 'x'), "title too long: 1025 bytes (max 1024 bytes, the longest title peers accept)"},
      {wide_title, "title too long: 1026 bytes (max 1024 bytes, the longest title peers accept)"},
  };
  for (const auto& t : titles) {
    auto r = engine.share_file(small.string(), t.title);
    ASSERT_FALSE(r) << t.title.size();
    EXPECT_EQ(r.error().message(), t.error);
  }
  EXPECT_EQ(count_files(dir_.path() / "chunks"), 0u);
  EXPECT_EQ(count_files(dir_.path() / "manifests"), 0u);
  auto at_limit = engine.share_file(small.string(), std::string(1024, 'x'));
  ASSERT_TRUE(at_limit) << at_limit.error().full();
  EXPECT_EQ(stored_manifest(dir_.path(), *at_limit).title, std::string(1024, 'x'));
}

// Only a regular file is shared, and only as it was when its size was checked: a FIFO is
// refused without waiting for a writer, and a file that yields more bytes than its size said
// (as /proc files do) fails the share before any manifest or network record.
// The chunk files are written beside the reading: a failed write still ends the share with
// the system's text of that write, before the manifest, and the folder is not made again.
TEST_F(EngineLocalTest, ShareWhoseChunkWritesFailEndsWithTheFirstWritesError) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));
  const fs::path file = files_.path() / "many.bin";
  write_file(file, random_bytes(9 * 262'144 + 5, 11));
  fs::remove_all(dir_.path() / "chunks");
  auto id = engine.share_file(file.string(), "many");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_.path() / "chunks"));
  EXPECT_EQ(count_files(dir_.path() / "manifests"), 0u);
}

TEST_F(EngineLocalTest, ShareRefusesFilesItCannotReadAsChecked) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));

  const fs::path fifo = files_.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return engine.share_file(fifo.string(), "pipe"); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the share waited for a writer of the FIFO";
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // lets the waiting share go on
    EXPECT_EQ(::write(fd, "bytes", 5), 5);
    ::close(fd);
  }
  const auto from_fifo = pending.get();
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message(), "not a regular file");

  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/null", "not a regular file"},
      {"/proc/self/status", "file changed while it was read"},
  };
  for (const auto& c : cases) {
    auto r = engine.share_file(c.path.string(), "status");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  EXPECT_EQ(count_files(dir_.path() / "chunks"), 0u);
  EXPECT_EQ(count_files(dir_.path() / "manifests"), 0u);
  EXPECT_EQ(count_files(dir_.path() / "index"), 0u);
  EXPECT_FALSE(logs_.contains("[engine] announcing provider for"));
}

// A crash mid-write leaves the atomic writer's temporaries in the store; the next start
// removes them from every store folder, and no file that merely looks alike.
TEST_F(EngineLocalTest, StartRemovesTemporariesLeftByACrash) {
  // Above the kernel's largest pid: no process can own it.
  const std::string pid_max = read_file("/proc/sys/kernel/pid_max");
  ASSERT_FALSE(pid_max.empty());
  const std::string dead = std::to_string(std::stoll(pid_max) + 1);
  const std::string own = std::to_string(::getpid());
  const fs::path d = dir_.path();
  const std::vector<fs::path> leftovers = {
      d / "chunks" / (".w" + dead + "-0.tmp"),
      d / "manifests" / (".w" + own + "-17.tmp"),  // an earlier process with this pid
      d / "index" / (".w" + dead + "-3.tmp"),
      d / "downloads" / (".w" + dead + "-12.tmp"),
  };
  const std::vector<fs::path> kept = {
      d / "chunks" / ".w1-5.tmp",  // a live process may be writing it
      d / "chunks" / ("w" + dead + "-0.tmp"),
      d / "manifests" / (".w" + dead + ".tmp"),
      d / "manifests" / (".w" + dead + "-01.tmp"),
      d / "downloads" / "holiday.tmp",
      d / "downloads" / (".w" + dead + "-4.tmp.part"),
  };
  for (const auto& p : leftovers) write_file(p, std::string(1000, 'x'));
  for (const auto& p : kept) write_file(p, std::string(10, 'k'));
  fs::create_directories(d / "chunks" / (".w" + dead + "-9.tmp"));

  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(d)));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(d / "chunks" / (".w" + dead + "-9.tmp")));
  EXPECT_EQ(engine.stats().storage_used_bytes, 40u);  // the four kept files in chunks/ and manifests/
  EXPECT_TRUE(logs_.contains("[engine] removed 4 temporary file(s) left in the store"));
}

TEST_F(EngineLocalTest, DownloadAndPreviewFromTheLocalStore) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));
  const std::string bytes = random_bytes(3 * 262'144 + 11, 5);
  const fs::path song = files_.path() / "track.mp3";
  write_file(song, bytes);
  auto id = engine.share_file(song.string(), "My Song: Live/2020");
  ASSERT_TRUE(id) << id.error().full();
  std::uintmax_t index_bytes = 0;
  for (const auto& f : fs::directory_iterator(dir_.path() / "index")) index_bytes += f.file_size();
  EXPECT_GT(index_bytes, 0u);
  EXPECT_EQ(engine.stats().storage_used_bytes,
            bytes.size() + fs::file_size(dir_.path() / "manifests" / (*id + ".json")) + index_bytes);

  // Into a chain of missing folders, replacing nothing; then over an existing file.
  const fs::path dest = files_.path() / "a" / "b" / "out.mp3";
  ASSERT_TRUE(engine.download_to_path(*id, dest.string()));
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_FALSE(fs::exists(dest.string() + ".download"));
  write_file(dest, "old");
  ASSERT_TRUE(engine.download_to_path(*id, dest.string()));
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_TRUE(logs_.contains("[download] starting 4 chunks for " + *id));
  EXPECT_TRUE(logs_.contains("[download] complete: " + *id + " -> " + dest.string()));
  EXPECT_FALSE(logs_.contains("[download] chunk "));

  auto preview = engine.prepare_preview(*id);
  ASSERT_TRUE(preview) << preview.error().full();
  EXPECT_EQ(*preview, (dir_.path() / "downloads" / ("My Song_ Live_2020-" + *id + ".mp3")).string());
  EXPECT_EQ(read_file(*preview), bytes);
  auto second = engine.prepare_preview(*id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *preview);

  // A stored chunk that cannot be read fails its chunk; the temporary file stays.
  const Manifest m = stored_manifest(dir_.path(), *id);
  const fs::path third = dir_.path() / "chunks" / (m.chunks[2] + ".bin");
  fs::remove(third);
  fs::create_directory(third);
  const fs::path failed = files_.path() / "failed.mp3";
  auto r = engine.download_to_path(*id, failed.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fetch chunk 3/4");
  ASSERT_GE(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1], "failed to read cached chunk");
  EXPECT_EQ(read_file(failed.string() + ".download"), bytes.substr(0, 2 * 262'144));
  EXPECT_FALSE(fs::exists(failed));
}

// A download owns its destination: while another download holds the temporary file, one to
// the same path fails at once and changes nothing, neither that file nor the file an earlier
// download completed there.
TEST_F(EngineLocalTest, TwoDownloadsToOnePath) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));
  const std::string bytes = random_bytes(2 * 262'144 + 3, 8);
  write_file(files_.path() / "f.bin", bytes);
  auto id = engine.share_file((files_.path() / "f.bin").string(), "");
  ASSERT_TRUE(id) << id.error().full();
  const std::string dest = (files_.path() / "out.bin").string();
  ASSERT_TRUE(engine.download_to_path(*id, dest));

  {
    auto held = PosixFile::create_owned(dest + ".download");
    ASSERT_TRUE(held) << held.error().full();
    ASSERT_TRUE(held->write_all(libp2p::as_bytes(std::string_view("under way"))));
    auto r = engine.download_to_path(*id, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another download to " + dest + " is under way");
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_EQ(read_file(dest + ".download"), "under way");
  }
  // Once it is let go, what it left behind is no obstacle.
  ASSERT_TRUE(engine.download_to_path(*id, dest));
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_FALSE(fs::exists(dest + ".download"));

  // Two at once: each one either completes or is refused; the file is whole either way.
  for (int round = 0; round < 5; ++round) {
    auto one = std::async(std::launch::async, [&] { return engine.download_to_path(*id, dest); });
    auto two = std::async(std::launch::async, [&] { return engine.download_to_path(*id, dest); });
    int completed = 0;
    for (Result<void> r : {one.get(), two.get()}) {
      if (r)
        ++completed;
      else
        EXPECT_EQ(r.error().message(), "another download to " + dest + " is under way");
    }
    EXPECT_GE(completed, 1);
    EXPECT_EQ(read_file(dest), bytes);
  }
}

TEST_F(EngineLocalTest, ManifestLookupChecksTheIdAndTheManifest) {
  EngineHandle engine;
  ASSERT_TRUE(engine.start_with_config(local_config(dir_.path())));
  EXPECT_EQ(engine.manifest_get(std::string(63, 'a')).error().message(), "invalid id length: expected 64, got 63");
  EXPECT_EQ(engine.manifest_get("../" + std::string(61, 'a')).error().message(),
            "invalid id format: must be hex characters only");

  // An empty file's manifest round-trips, also when asked for in upper case.
  const fs::path empty = files_.path() / "e";
  write_file(empty, "");
  auto id = engine.share_file(empty.string(), "");
  ASSERT_TRUE(id);
  auto m = engine.manifest_get(*id);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->chunks.empty());
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path upper_copy = dir_.path() / "manifests" / (upper + ".json");
  fs::copy_file(dir_.path() / "manifests" / (*id + ".json"), upper_copy);
  EXPECT_TRUE(engine.manifest_get(upper));
  const fs::path dest = files_.path() / "empty.out";
  ASSERT_TRUE(engine.download_to_path(*id, dest.string()));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);

  // A local copy naming another file, or whose chunk list disagrees with its size, is not
  // trusted; with no peers the lookup then fails on the network.
  Manifest lying = *m;
  lying.file_id = std::string(64, 'e');
  const std::string other(64, 'd');
  write_file(dir_.path() / "manifests" / (other + ".json"), manifest_to_json_pretty(lying));
  Manifest wrong_count = *m;
  wrong_count.file_id = std::string(64, 'c');
  wrong_count.original_size = 5;
  write_file(dir_.path() / "manifests" / (wrong_count.file_id + ".json"), manifest_to_json_pretty(wrong_count));
  for (const std::string& bad : {other, wrong_count.file_id}) {
    auto r = engine.manifest_get(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message() == "manifest not found in DHT or local cache" ||
                r.error().message() == "dht get failed")
        << r.error().full();
  }
}

TEST(EngineRuntimeTest, BlockingFromItsOwnThreadIsRefused) {
  auto rt = EngineRuntime::create(2);
  ASSERT_TRUE(rt);
  std::promise<Result<int>> inner;
  boost::asio::post((*rt)->context(), [&] {
    inner.set_value((*rt)->block_on([]() -> boost::asio::awaitable<Result<int>> { co_return 1; }()));
  });
  auto r = inner.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCalledFromRuntimeText);
  // From another thread the same call runs.
  auto ok = (*rt)->block_on([]() -> boost::asio::awaitable<Result<int>> { co_return 7; }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace vorsel
