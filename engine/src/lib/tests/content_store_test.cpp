// The content store's rules on real files: id check, tokenizer, folder sizes, atomic
// writes, the local keyword index and the store object.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/content_store.hpp"
#include "engine/src/lib/store_temp_files.hpp"
#include "engine/src/lib/tests/log_sink.hpp"
#include "engine/src/lib/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vorsel;
using vorsel::test::read_text;
using vorsel::test::TempDir;
using vorsel::test::write_text;

namespace {

std::string hex_id(char c) { return std::string(64, c); }

SearchEntry entry(std::string id, std::string title, std::uint64_t size = 1) {
  return SearchEntry{std::move(id), std::move(title), "text/plain", size};
}

// Pads the number with zeros on the left to 64 characters: 49 becomes 62 zeros and "49". Decimal
// digits are hex digits too, so the result passes the id check, and different numbers give
// different ids.
std::string numbered_id(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

}  // namespace

// Some of the refused ids are path pieces padded to exactly 64 bytes, so that the character rule
// alone has to stop them.
TEST(CheckId, AcceptsExactlySixtyFourHexDigits) {
  struct Case {
    std::string id;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {hex_id('a'), nullptr},
      {std::string(32, '0') + std::string(32, 'f'), nullptr},
      {hex_id('A'), nullptr},                                              // upper case passes
      {std::string(63, 'a'), "invalid id length: expected 64, got 63"},
      {std::string(65, 'a'), "invalid id length: expected 64, got 65"},
      {"", "invalid id length: expected 64, got 0"},
      {std::string(63, 'a') + "g", "invalid id format: must be hex characters only"},
      {std::string(62, 'a') + "/.", "invalid id format: must be hex characters only"},
      {"../" + std::string(61, 'a'), "invalid id format: must be hex characters only"},
  };
  for (const auto& c : cases) {
    auto r = check_id(c.id);
    if (!c.error) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error) << c.id;
    }
  }
  // 32 two-byte characters are 64 bytes: the length passes, the format does not.
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\xC3\xA9";
  auto r = check_id(two_byte);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid id format: must be hex characters only");
}

TEST(Tokenize, Table) {
  using V = std::vector<std::string>;
  // The expected tokens are sorted and free of duplicates. The Kelvin sign shows that lower-casing
  // comes before the split: the other way round, the non-ASCII sign would act as a separator and
  // leave "ey".
  struct Case {
    std::string text;
    V tokens;
  } cases[] = {
      {"", {}},
      {"  ,.;!? -- ()", {}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {}},                    // Japanese
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", {}},        // Cyrillic
      {"Summer Trip - 2024 [HD]", {"2024", "hd", "summer", "trip"}},
      {"caf\xC3\xA9", {"caf"}},                                         // accented letter splits
      {"my_holiday_video", {"holiday", "my", "video"}},
      {"Go go GO gO", {"go"}},
      {"\xE2\x84\xAA" "ey", {"key"}},                                  // Kelvin sign lower-cases to k
      {"\xC4\xB0stanbul", {"i", "stanbul"}},                           // I with dot: i + combining dot
      {"a1b2 Z", {"a1b2", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(DirSize, CountsOnlyRegularFilesDirectlyInTheFolder) {
  TempDir dir;
  EXPECT_EQ(dir_size(dir / "missing").value(), 0u);

  write_text(dir / "f/a", std::string(10, 'x'));
  write_text(dir / "f/b", std::string(20, 'x'));
  write_text(dir / "f/sub/inner", std::string(1000, 'x'));
  write_text(dir / "big", std::string(5000, 'x'));
  fs::create_symlink(dir / "big", dir / "f/link");
  // 10 + 20 bytes: the 1000 bytes one level down and the link to the 5000-byte file stay out.
  EXPECT_EQ(dir_size(dir / "f").value(), 30u);
  EXPECT_EQ(dir_size(dir / "empty-but-missing").value(), 0u);
}

TEST(DirSize, UnlistableFolderIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  TempDir dir;
  write_text(dir / "f/a", "abc");
  fs::permissions(dir / "f", fs::perms::none);
  auto r = dir_size(dir / "f");
  // Access is given back before an assertion can leave the test, so that the folder can be listed
  // and removed again.
  fs::permissions(dir / "f", fs::perms::owner_all);
  ASSERT_FALSE(r);
  // Error 13 is EACCES. A folder that exists but cannot be listed must not look like a missing
  // one, which counts as 0.
  EXPECT_NE(r.error().message().find("(os error 13)"), std::string::npos) << r.error().message();
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const auto file = dir / "x.bin";
  ASSERT_TRUE(write_file_atomic(file, libp2p::as_bytes("a long first content")));
  // Shorter than the first content, so writing over the old bytes without cutting the file would
  // leave a visible tail.
  ASSERT_TRUE(write_file_atomic(file, libp2p::as_bytes("short")));
  EXPECT_EQ(read_text(file), "short");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"x.bin"});

  // Permission bits are 0666 less the creation mask.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir / "y.bin", libp2p::as_bytes("y")));
  ::umask(old);
  // 0666 less 022 is 0644. A temporary made with tighter permissions, as mkstemp does with 0600,
  // would fail here unless they were widened before the rename.
  EXPECT_EQ(fs::status(dir / "y.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A name at the file system's limit still works: the temporary does not lengthen it.
  ASSERT_TRUE(write_file_atomic(dir / std::string(255, 'n'), libp2p::as_bytes("z")));

  // Error 2 is ENOENT: the write does not create missing parent folders, so callers must do that
  // first.
  auto missing = write_file_atomic(dir / "no/such/folder/file", libp2p::as_bytes("z"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
}

// Four threads replace one file, the odd ones with 300,000 bytes of "a", the even ones with
// 200,000 bytes of "b", while the main thread reads it. Each non-empty read must equal one of the
// two. Writing in place, or sharing one temporary name between threads, could show a mix or a
// length in between.
TEST(WriteFileAtomic, ConcurrentWritersNeverLeaveAMixedOrShortFile) {
  TempDir dir;
  const auto file = dir / "c.bin";
  const std::string a(300'000, 'a'), b(200'000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(file, libp2p::as_bytes(t % 2 ? a : b)));
    });
  for (int i = 0; i < 200; ++i) {
    const std::string seen = read_text(file);
    // An empty read is not judged, since the first write may not have landed yet.
    if (!seen.empty()) {
      EXPECT_TRUE(seen == a || seen == b) << seen.size();
    }
  }
  for (auto& t : threads) t.join();
  // With all writers joined, the file must exist and hold whichever write came last, so an empty
  // result is no longer accepted.
  const std::string last = read_text(file);
  EXPECT_TRUE(last == a || last == b);
}

// A writer killed at an arbitrary point, many times over: whatever it leaves, every chunk
// under its name is whole (its digest is its name), and start-up's clean-up leaves nothing
// else in the folder.
TEST(WriteFileAtomic, WriterKilledMidWriteNeverLeavesAPartialChunkUnderItsName) {
  // Each round forks a writer, kills it, checks the folder and then runs the clean-up. The folder
  // is kept between rounds, so chunks that survived earlier rounds are checked again.
  TempDir dir;
  const fs::path chunks = dir / "chunks";
  fs::create_directories(chunks);
  // Large pieces, so that the kill mostly lands inside a write.
  constexpr std::size_t kPiece = 8u << 20;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> names;
    std::vector<std::string> pieces;
    for (int i = 0; i < 8; ++i) {
      // Ending the piece with the round number gives each round its own digests, so files left
      // from earlier rounds do not count as progress in the wait below.
      pieces.push_back(std::string(kPiece, static_cast<char>('a' + i)) + std::to_string(round));
      names.push_back(blake3::digest_hex(pieces.back()));
    }
    // Names and pieces are ready before the fork, so parent and child agree on them without any
    // communication.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop. It must not, or it would run on into the parent's checks
    // and the remaining tests; the kill is what ends it.
    if (child == 0) {
      // Even rounds write new names, odd rounds replace the names already there.
      for (int i = 0;; i = (i + 1) % 8) {
        if (round % 2 == 0) (void)::unlink((chunks / (names[i] + ".bin")).c_str());
        (void)write_file_atomic(chunks / (names[i] + ".bin"), libp2p::as_bytes(pieces[i]));
      }
    }
    // Killed once it has written a few pieces, at a different point each round.
    const std::size_t wanted = 1 + static_cast<std::size_t>(round % 3);
    // Up to 60,000 polls with a pause of 1 ms, so about a minute at least. Rounds 0 to 5 wait for
    // 1, 2, 3, 1, 2 and 3 files. When time runs out the round goes on with whatever is there.
    for (int waited = 0; waited < 60'000; ++waited) {
      std::size_t present = 0;
      for (const auto& n : names) present += fs::exists(chunks / (n + ".bin")) ? 1 : 0;
      if (present >= wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Odd rounds let the writer run on for another 300, 900 or 1500 microseconds, which moves the
    // point of the kill.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child matters for the clean-up as well: until then it remains as a zombie whose
    // process id still exists, kill(pid, 0) would succeed, and its temporaries would be spared.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    for (const auto& e : fs::directory_iterator(chunks)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".bin")) {
        // Whatever is not a chunk must parse as a name of the writer's temporaries, since the
        // clean-up removes nothing else.
        EXPECT_TRUE(atomic_temp_owner(name).has_value()) << name;
        continue;
      }
      EXPECT_EQ(blake3::digest_hex(read_text(e.path())) + ".bin", name) << "round " << round;
    }
    // The parent calls this, so the owner in the name is another process, now gone, and not the
    // caller itself.
    remove_stale_temp_files(chunks);
    for (const auto& e : fs::directory_iterator(chunks))
      EXPECT_TRUE(e.path().filename().string().ends_with(".bin")) << e.path();
  }
}

// Gives each test a fresh temporary folder and an index path inside it that does not exist yet, so
// the first index_add also has to create the folders.
class IndexAdd : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after `dir`, because its initial value is built from it.
  fs::path index = dir / "data/index";
  // Reads one token's list back from disk. Text that does not parse fails the test but still
  // returns an empty list, so a test that indexes into the result should check its size first.
  std::vector<SearchEntry> read(const std::string& token) {
    auto r = search_entries_from_json(read_text(index / ("kw_" + token + ".json")));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(std::vector<SearchEntry>{});
  }
};

TEST_F(IndexAdd, WritesOneEntryPerTokenInThePrettyForm) {
  const auto e = entry(hex_id('a'), "Summer Trip", 42);
  ASSERT_TRUE(index_add(index, e));
  EXPECT_EQ(read("summer"), std::vector{e});
  EXPECT_EQ(read("trip"), std::vector{e});
  // Comparing the text pins the format on disk, which the parsed comparisons above would not
  // notice changing.
  EXPECT_EQ(read_text(index / "kw_trip.json"), search_entries_to_json_pretty({e}));
}

TEST_F(IndexAdd, CapsAtFiftyNewestFirst) {
  // Exactly as many entries as the cap, so nothing is dropped yet and the last one added, 49,
  // stands first.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(index_add(index, entry(numbered_id(i), "movie")));
  ASSERT_EQ(read("movie").size(), 50u);
  EXPECT_EQ(read("movie").front().file_id, numbered_id(49));

  // One entry over the cap pushes out one: the list now runs 100, 49, 48 and so on down to 1.
  ASSERT_TRUE(index_add(index, entry(numbered_id(100), "movie")));
  auto list = read("movie");
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().file_id, numbered_id(100));
  EXPECT_EQ(list.back().file_id, numbered_id(1));  // the oldest, numbered_id(0), is gone
}

TEST_F(IndexAdd, ReAddingMovesToFrontWithTheNewFields) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(index_add(index, entry(numbered_id(i), "movie")));
  // numbered_id(2) is the 10th entry (newest first); re-add it with a new size.
  ASSERT_EQ(read("movie")[9].file_id, numbered_id(2));
  // The id is the same and "Movie" still gives the token "movie", so the entry replaces the old
  // one: the list stays at 12 instead of growing to 13.
  ASSERT_TRUE(index_add(index, entry(numbered_id(2), "Movie", 777)));
  auto list = read("movie");
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front(), entry(numbered_id(2), "Movie", 777));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.file_id == numbered_id(2); }), 1);
}

TEST_F(IndexAdd, InvalidIndexFileIsReplacedWithOneWarning) {
  vorsel::test::LogSink logs;
  write_text(index / "kw_movie.json", "{not json");
  const auto e = entry(hex_id('b'), "movie night");
  ASSERT_TRUE(index_add(index, e));
  EXPECT_EQ(read("movie"), std::vector{e});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, log::kEngine);
  // rfind with position 0 tests for a prefix; the text after it comes from the JSON parser and is
  // left open.
  EXPECT_EQ(records[0].message.rfind("[engine] invalid JSON in local index 'movie': ", 0), 0u) << records[0].message;
}

// A title of spaces and dashes yields no tokens, which counts as success and not as an error.
TEST_F(IndexAdd, TitleWithoutTokensOnlyCreatesTheFolder) {
  ASSERT_TRUE(index_add(index, entry(hex_id('c'), " -- ")));
  EXPECT_TRUE(fs::is_directory(index));
  EXPECT_TRUE(fs::is_empty(index));
}

TEST_F(IndexAdd, OverLongTokenIsSkippedWithAWarning) {
  vorsel::test::LogSink logs;
  // "kw_", 300 letters and ".json" make 308 bytes, over the 255 that common Linux file systems
  // allow for a name. Skipping this token must not cost the entry its other one.
  const std::string word(300, 'w');
  ASSERT_TRUE(index_add(index, entry(hex_id('d'), word + " short")));
  EXPECT_EQ(read("short").size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(index)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kw_short.json"});
  EXPECT_EQ(logs.count_containing("too long for a local index file name"), 1u);
}

// Titles come from any peer: a flood of entries with over-long keywords writes a few warnings,
// not one per entry.
TEST_F(IndexAdd, OverLongTokenWarningsAreRateLimited) {
  vorsel::test::LogSink logs;
  const std::string word(300, 'v');
  // Sixteen entries with different ids carry the same long word. One warning for each would make
  // 16 and break the upper bound of 6, while "ok" must still list all 16 entries.
  for (char c : std::string("0123456789abcdef")) ASSERT_TRUE(index_add(index, entry(hex_id(c), word + " ok")));
  EXPECT_GE(logs.count_containing("too long for a local index file name"), 1u);
  EXPECT_LE(logs.count_containing("too long for a local index file name"), 6u);
  EXPECT_EQ(read("ok").size(), 16u);
}

TEST_F(IndexAdd, UnreadableIndexFileFailsTheCall) {
  fs::create_directories(index / "kw_movie.json");  // a folder where the file should be
  auto r = index_add(index, entry(hex_id('e'), "a movie"));
  ASSERT_FALSE(r);
  // Error 21 is EISDIR, raised because a folder stands where the token's file belongs. Only an
  // index file with invalid JSON is replaced; one that cannot be read stops the call.
  EXPECT_NE(r.error().message().find("(os error 21)"), std::string::npos) << r.error().message();
  // Tokens are filed in sorted order, "a" before "movie", and a later failure does not undo what
  // was already written.
  EXPECT_EQ(read("a").size(), 1u);  // tokens before it stay updated
}

TEST_F(IndexAdd, EntryWithAnOversizedOrUnprintableMimeIsDroppedWithItsReason) {
  // The cases stand on both sides of each bound: 255 and 256 bytes, and "~" (0x7e), the last
  // printable ASCII character, against 0x7f. The embedded NUL needs the explicit length of 10;
  // without it the string would end at "text" and hold nothing to refuse.
  struct Case {
    std::string mime;
    const char* refusal;  // nullptr: indexed
  } cases[] = {
      {std::string(255, 'a'), nullptr},
      {"text/plain; charset=utf-8", nullptr},
      {"", nullptr},
      {std::string(256, 'a'), "mime of 256 bytes exceeds 255"},
      {std::string(100'000, 'a'), "mime of 100000 bytes exceeds 255"},
      {"text/plain~", nullptr},
      {"text/plain\n", "mime holds a byte that is not printable ASCII"},
      {"text/plain\x7f", "mime holds a byte that is not printable ASCII"},
      {"text/pl\xc3\xa4in", "mime holds a byte that is not printable ASCII"},
      {std::string("text\0plain", 10), "mime holds a byte that is not printable ASCII"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A title of its own for each case, word0, word1 and so on, gives each its own index file, so
    // an accepted case cannot satisfy the existence check of a later one.
    SearchEntry e{numbered_id(n), "word" + std::to_string(n), c.mime, 1};
    ++n;
    // The check on its own and index_add must agree on the verdict and on the message, and a
    // refused entry must leave no file behind.
    EXPECT_EQ(check_index_entry(e).has_value(), c.refusal == nullptr) << c.mime.size();
    auto r = index_add(index, e);
    EXPECT_EQ(fs::exists(index / ("kw_" + e.title + ".json")), c.refusal == nullptr) << c.mime.size();
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
      EXPECT_EQ(check_index_entry(e).error().message(), c.refusal);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(IndexAdd, AnEntryIsFiledUnderAtMostItsFirstThirtyTwoTokens) {
  std::string title;
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) {
    // The numbers 1000 to 1299 all have four digits, so sorted order equals title order, and the
    // first 32 tokens are t1000 to t1031 by either.
    tokens.push_back("t" + std::to_string(1000 + i));
    title += tokens.back() + " ";
  }
  ASSERT_TRUE(index_add(index, entry(hex_id('f'), title)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(index)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "kw_t1000.json");
  EXPECT_EQ(names.back(), "kw_t1031.json");
}

// A peer announcing file after file, each with many new words: the folder never holds more
// token files or bytes than its caps, and what goes is what was updated longest ago.
TEST_F(IndexAdd, FloodOfEntriesKeepsTheIndexWithinItsCapsRemovingTheOldestFirst) {
  // Small caps, so that a few entries are enough to reach them.
  IndexLimits limits;
  limits.max_tokens_per_entry = 8;
  limits.max_token_files = 20;
  limits.max_index_bytes = 60'000;
  auto kw_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(index)) n += e.path().filename().string().starts_with("kw_");
    return n;
  };
  for (int i = 0; i < 40; ++i) {
    std::string title = "evergreen ";  // updated by every entry: stays
    // With "evergreen" this makes 13 tokens, of which the cap of 8 lets through "evergreen" and
    // the first seven of the others in sorted order.
    for (int t = 0; t < 12; ++t) title += "w" + std::to_string(i) + "x" + std::to_string(t) + " ";
    ASSERT_TRUE(index_add(index, SearchEntry{numbered_id(i), title, "video/mp4", 7}, limits));
    // Checked after each call, because the caps must hold between calls and not just once the
    // flood is over.
    ASSERT_LE(kw_files(), limits.max_token_files) << i;
    ASSERT_LE(dir_size(index).value(), limits.max_index_bytes) << i;
  }
  EXPECT_EQ(kw_files(), limits.max_token_files);
  // An entry files evergreen and then w{i}x0, x1, x10, x11, x2, x3, x4 (sorted). The newest
  // 20: the last entry's 8, the 7 of the one before, and the 5 that the third wrote last.
  EXPECT_TRUE(fs::exists(index / "kw_evergreen.json"));
  EXPECT_TRUE(fs::exists(index / "kw_w39x0.json"));
  EXPECT_TRUE(fs::exists(index / "kw_w38x0.json"));
  // Entries 39 and 38 take 8 + 7 = 15 of the 20 places. The five left go to the last five files of
  // entry 37: x10, x11, x2, x3 and x4. Its x0 and x1 were written earlier and are gone.
  EXPECT_TRUE(fs::exists(index / "kw_w37x10.json"));
  EXPECT_FALSE(fs::exists(index / "kw_w37x1.json"));
  EXPECT_FALSE(fs::exists(index / "kw_w36x4.json"));
  EXPECT_FALSE(fs::exists(index / "kw_w39x5.json"));  // past the tokens filed per entry

  // Long titles make each file large: then the byte cap is the one that binds.
  limits.max_index_bytes = 20'000;
  // The dashes add 1000 bytes to a title but no token, so each round fills one file with eight
  // entries. That is more than 8,000 bytes a file, and at most two such files fit into 20,000.
  for (int i = 0; i < 10; ++i) {
    const std::string title = "long" + std::to_string(i) + " " + std::string(1000, '-');
    // Different ids within a round, since a repeated id would replace its earlier entry and keep
    // the file small.
    for (int k = 0; k < 8; ++k)
      ASSERT_TRUE(index_add(index, SearchEntry{numbered_id(i * 100 + k), title, "video/mp4", 7}, limits));
    ASSERT_LE(dir_size(index).value(), limits.max_index_bytes) << i;
  }
  // Fewer files than the count cap allows: the removals came from the byte cap.
  EXPECT_LT(kw_files(), limits.max_token_files);
  EXPECT_TRUE(fs::exists(index / "kw_long9.json"));
  EXPECT_FALSE(fs::exists(index / "kw_long0.json"));
}

// Token files left by an earlier run count from the first call on, oldest by their time.
TEST_F(IndexAdd, FilesFromAnEarlierRunCountAndTheOldestGoFirst) {
  fs::create_directories(index);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 30; ++i) {
    const fs::path f = index / ("kw_old" + std::to_string(i) + ".json");
    write_text(f, search_entries_to_json_pretty({entry(numbered_id(i), "old")}));
    // Set after the write, which would otherwise leave the current time. old0 gets an age of 100
    // hours, old29 one of 71.
    fs::last_write_time(f, now - std::chrono::hours(100 - i));  // old0 is the oldest
  }
  write_text(index / "notes.txt", "not an index file");
  IndexLimits limits;
  limits.max_token_files = 25;
  ASSERT_TRUE(index_add(index, entry(hex_id('b'), "fresh news"), limits));
  // 30 old files and 2 new ones make 32, and 25 may stay, so the seven oldest go, old0 to old6.
  // Counting notes.txt as well would cost old7 too.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(fs::exists(index / ("kw_old" + std::to_string(i) + ".json"))) << i;
  for (int i = 7; i < 30; ++i) EXPECT_TRUE(fs::exists(index / ("kw_old" + std::to_string(i) + ".json"))) << i;
  EXPECT_TRUE(fs::exists(index / "kw_fresh.json"));
  EXPECT_TRUE(fs::exists(index / "kw_news.json"));
  EXPECT_TRUE(fs::exists(index / "notes.txt"));
}

// Pins the default values, so that changing one has to be done here as well; the last is 64 MiB.
TEST(IndexLimitsDefaults, AreTheDocumentedOnes) {
  const IndexLimits d;
  EXPECT_EQ(d.max_mime_bytes, 255u);
  EXPECT_EQ(d.max_tokens_per_entry, 32u);
  EXPECT_EQ(d.max_token_files, 20'000u);
  EXPECT_EQ(d.max_index_bytes, 64u << 20);
}

TEST(StorageInUse, CountsChunksManifestsAndTheIndex) {
  TempDir dir;
  write_text(dir / "chunks/a.bin", std::string(1000, 'c'));
  write_text(dir / "manifests/a.json", std::string(100, 'm'));
  write_text(dir / "index/kw_a.json", std::string(10, 'i'));
  write_text(dir / "downloads/a.mp4", std::string(5000, 'd'));  // preview copies are not stored content
  // 1000 + 100 + 10 bytes, and the store object must report the same sum as the free function. A
  // missing data folder counts as 0.
  EXPECT_EQ(storage_in_use(dir.path()), 1110u);
  EXPECT_EQ(ContentStore(dir.path()).storage_used().value(), 1110u);
  EXPECT_EQ(storage_in_use(dir / "missing"), 0u);
}

TEST_F(IndexAdd, ConcurrentCallsDoNotLoseEntries) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The ids differ across threads (0 to 9, 100 to 109, up to 309) and 40 entries stay under
      // the cap of 50. A smaller list would therefore mean a lost update: two calls read the same
      // list and the second write dropped the first one's entry.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(index_add(index, entry(numbered_id(t * 100 + i), "shared")));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read("shared").size(), 40u);
}

TEST(ContentStoreTest, VerifiedChunksAndManifests) {
  TempDir dir;
  ContentStore store(dir.path());
  const std::string data = "chunk bytes";
  const std::string id = blake3::digest_hex(data);

  // A well-formed id that is not the digest of these bytes: the write is refused and nothing
  // appears under that id.
  auto wrong = store.write_verified_chunk(hex_id('0'), libp2p::as_bytes(data));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "hash mismatch");
  EXPECT_FALSE(store.has_chunk(hex_id('0')));

  ASSERT_TRUE(store.write_verified_chunk(id, libp2p::as_bytes(data)));
  EXPECT_TRUE(store.has_chunk(id));
  EXPECT_EQ(store.chunk_path(id), dir.path() / "chunks" / (id + ".bin"));
  EXPECT_EQ(libp2p::as_string(store.read_chunk(id).value()), data);
  // Reading checks the id as well, so a name that would lead out of the chunk folder is an error.
  EXPECT_FALSE(store.read_chunk("../x"));

  // A file of a single chunk has the same bytes as that chunk, so one digest serves as both file
  // id and chunk id.
  Manifest m{id, "t", "text/plain", data.size(), kChunkSize, {id}};
  ASSERT_TRUE(store.write_manifest(m));
  EXPECT_EQ(read_text(store.manifest_path(id)), manifest_to_json_pretty(m));
  EXPECT_EQ(store.read_manifest(id), m);
  EXPECT_EQ(store.read_manifest(hex_id('1')), std::nullopt);
  // Valid JSON without a manifest's fields reads as nullopt, the same result as for an id with no
  // file.
  write_text(store.manifest_path(hex_id('2')), "{}");
  EXPECT_EQ(store.read_manifest(hex_id('2')), std::nullopt);

  // The 2 is the "{}" file written above. The refused chunk adds nothing to the sum.
  EXPECT_EQ(store.storage_used().value(), data.size() + fs::file_size(store.manifest_path(id)) + 2);
}
