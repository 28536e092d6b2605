// Answering chunk requests from a real chunks folder, with the log lines each case writes.

#include "engine/src/chunk_protocol/chunk_serving.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <random>

#include "engine/src/chunk_protocol/tests/log_capture.hpp"
#include "libp2p/crypto/ed25519.hpp"

namespace vorsel {
namespace {

namespace fs = std::filesystem;
using libp2p::Bytes;
using log::Level;
using test::LogCapture;

// 64 lower-case hex digits, the shape of an id that gets served. The refused ids below are made
// from it by cutting it, lengthening it or changing its first digit.
const std::string kServedId = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Gives each test its own chunks folder, a fresh peer and its own log capture, so a test can
// compare the whole list of lines written and not just search in it.
class ChunkServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test processes running side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("chunk-serving-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    chunks_ = root_ / "chunks";
    fs::create_directories(chunks_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(root_, fs::perms::all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  ChunkResponse serve(const std::string& id) { return serve_chunk_request(chunks_, peer_, ChunkRequest{id}); }

  fs::path root_;
  fs::path chunks_;
  libp2p::PeerId peer_ = libp2p::PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key());
  // Initialised from peer_, so it must stay declared after it: members are built in declaration
  // order.
  std::string who_ = peer_.to_string();
  LogCapture logs_;
};

TEST_F(ChunkServing, StoredChunkIsServedAsStored) {
  Bytes data(262144);
  // Mixing in the higher index bits makes neighbouring 256-byte blocks differ: byte 0 is 0, but
  // byte 256 is 256 ^ 1 = 257, stored as 1. A plain counter would hide a block that was repeated
  // or swapped with the next.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  write(chunks_ / (kServedId + ".bin"), data);

  auto r = serve(kServedId);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data, data);
  EXPECT_FALSE(r.error);
  auto lines = logs_.lines();
  // ASSERT and not EXPECT, because the lines are indexed next and a shorter list would be read
  // past its end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "vorsel_engine::dht");
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[0].message, "[dht] chunk request from " + who_ + " for " + kServedId);
  EXPECT_EQ(lines[1].level, Level::info);
  EXPECT_EQ(lines[1].message, "[dht] serving chunk " + kServedId + " to " + who_ + " (262144 bytes)");
}

TEST_F(ChunkServing, EmptyFileAndUpperCaseIdAreServed) {
  // A chunk of zero bytes still counts as found: only the flag and the unset error tell it from a
  // missing one, as both carry empty data.
  write(chunks_ / (kServedId + ".bin"), {});
  auto empty = serve(kServedId);
  EXPECT_TRUE(empty.found);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_FALSE(empty.error);

  std::string upper = kServedId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file is stored under the upper-case name too, so this shows that such an id is accepted,
  // not that its case is folded.
  write(chunks_ / (upper + ".bin"), {1, 2, 3});
  EXPECT_EQ(serve(upper), (ChunkResponse{true, {1, 2, 3}, std::nullopt}));
}

TEST_F(ChunkServing, MissingChunkIsNotFoundWithTheDebugLineOnly) {
  auto r = serve(kServedId);
  EXPECT_EQ(r, (ChunkResponse{false, {}, std::string("chunk not found")}));
  // Comparing the whole list also proves that no second debug line was written.
  EXPECT_EQ(logs_.messages(Level::debug), std::vector<std::string>{"[dht] chunk " + kServedId + " not found locally"});
  EXPECT_TRUE(logs_.messages(Level::warn).empty());
}

TEST_F(ChunkServing, IdsThatAreNotChunkIdsNeverReachTheDisk) {
  // Each of these names a file that exists, so only the id check can refuse it.
  write(root_ / "secret.bin", {9});
  // One digit short and, on the next line, one digit too long: 63 and 65 around the required 64.
  write(chunks_ / (kServedId.substr(0, 63) + ".bin"), {9});
  write(chunks_ / (kServedId + "0.bin"), {9});
  write(chunks_ / "g3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90.bin", {9});
  fs::create_directories(chunks_ / "sub");
  // "sub/" and 60 digits make exactly 64 characters, so the length alone would let this id
  // through; the slash has to refuse it.
  write(chunks_ / "sub" / (kServedId.substr(0, 60) + ".bin"), {9});
  const std::string ids[] = {
      "../secret",
      kServedId.substr(0, 63),
      kServedId + "0",
      "g3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90",
      "sub/" + kServedId.substr(0, 60),
      "",
      (root_ / "secret").string(),
  };
  // The last id is an absolute path, and joining one to a folder with the / operator drops the
  // folder, so it would name secret.bin directly. Every refusal reads the same as a chunk that
  // isn't stored.
  for (const auto& id : ids) {
    auto r = serve(id);
    EXPECT_FALSE(r.found) << id;
    EXPECT_EQ(r.error, "chunk not found") << id;
    EXPECT_TRUE(r.data.empty()) << id;
  }
  EXPECT_TRUE(logs_.messages(Level::warn).empty());
}

TEST_F(ChunkServing, NoChunksDirectoryAnswersSoAndLogsOnlyTheRequest) {
  // The chunk does exist on disk, so the answer can only come from the absent directory argument.
  write(chunks_ / (kServedId + ".bin"), {1});
  auto r = serve_chunk_request(std::nullopt, peer_, ChunkRequest{kServedId});
  EXPECT_EQ(r, (ChunkResponse{false, {}, std::string("no chunks directory")}));
  auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[dht] chunk request from " + who_ + " for " + kServedId);
}

TEST_F(ChunkServing, UnreadableFileIsAReadErrorWithoutThePath) {
  // Reading a directory fails with EISDIR (21) even for root, so this half of the test runs under
  // any user.
  fs::create_directories(chunks_ / (kServedId + ".bin"));  // a directory by the chunk's name
  auto r = serve(kServedId);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.error, "read error: Is a directory (os error 21)");
  EXPECT_EQ(logs_.messages(Level::warn),
            std::vector<std::string>{"[dht] chunk " + kServedId + " read error: Is a directory (os error 21)"});

  if (::geteuid() != 0) {  // root reads anything
    // A second valid id, since the first one's file name is now taken by a directory. 'b' is a hex
    // digit, so the id check passes and the open itself is what fails, with EACCES (13).
    const std::string other = std::string(64, 'b');
    write(chunks_ / (other + ".bin"), {1});
    fs::permissions(chunks_ / (other + ".bin"), fs::perms::none);
    auto denied = serve(other);
    EXPECT_EQ(denied.error, "read error: Permission denied (os error 13)");
  }
}

TEST_F(ChunkServing, HostileIdIsEscapedInEveryLine) {
  // Written raw, the newline would start what looks like a separate log line, and the escape
  // sequence would clear a terminal showing the log.
  const std::string id = "x\n[dht] serving chunk forged\x1b[2J";
  serve(id);
  for (const auto& l : logs_.lines()) {
    EXPECT_EQ(l.message.find('\n'), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find('\x1b'), std::string::npos) << l.message;
  }
  // at() throws when no info line was written, which fails the test instead of reading outside the
  // vector.
  EXPECT_EQ(logs_.messages(Level::info).at(0), "[dht] chunk request from " + who_ + " for " + log::escape(id));
}

TEST_F(ChunkServing, UndeliverableAnswerIsLoggedWithAtMost32DataBytes) {
  Bytes big(262144, 200);
  log_chunk_response_not_sent(peer_, ChunkResponse{true, big, std::nullopt});
  // The error text is quoted in the log line, so its newline and its own quotes must come out
  // escaped.
  log_chunk_response_not_sent(peer_, ChunkResponse{false, {}, std::string("evil\n\"text\"")});
  auto warns = logs_.messages(Level::warn);
  ASSERT_EQ(warns.size(), 2u);
  std::string listed;
  // Builds "200, 200, ..." with 32 entries; the expected line then adds the ellipsis and the full
  // size, which data short enough to be listed whole goes without.
  for (int i = 0; i < 32; ++i) listed += (i ? ", " : "") + std::string("200");
  EXPECT_EQ(warns[0], "[dht] failed to send chunk response to " + who_ +
                          ": ChunkResponse { found: true, data: [" + listed + ", ...] (262144 bytes), error: None }");
  EXPECT_EQ(warns[1], "[dht] failed to send chunk response to " + who_ +
                          ": ChunkResponse { found: false, data: [], error: Some(\"evil\\n\\\"text\\\"\") }");
}

TEST_F(ChunkServing, AnswerRefusedByAClosedChannelIsLoggedAndDropped) {
  boost::asio::io_context io;
  write(chunks_ / (kServedId + ".bin"), {1, 2, 3});
  auto behaviour = create_chunk_behaviour();
  // The test keeps a share of the slot that the channel writes to, so it can look at the outcome
  // afterwards. The io_context is never run: whatever happens to the answer must happen within the
  // call.
  auto slot = std::make_shared<libp2p::request_response::ResponseSlot<ChunkResponse>>(io.get_executor());
  slot->closed = true;  // the requester's stream is gone
  ChunkInboundRequest request{peer_, libp2p::swarm::ConnectionId{1}, libp2p::request_response::InboundRequestId{7},
                              ChunkRequest{kServedId},
                              std::make_shared<libp2p::request_response::ResponseChannel<ChunkResponse>>(
                                  libp2p::request_response::InboundRequestId{7}, peer_, slot)};
  answer_chunk_request(*behaviour, request, chunks_);
  EXPECT_EQ(logs_.messages(Level::warn),
            std::vector<std::string>{"[dht] failed to send chunk response to " + who_ +
                                     ": ChunkResponse { found: true, data: [1, 2, 3], error: None }"});
  EXPECT_FALSE(slot->response);

  // An open channel takes the answer.
  auto open = std::make_shared<libp2p::request_response::ResponseSlot<ChunkResponse>>(io.get_executor());
  // Only the channel is replaced; the same request is then answered again, so the open slot is
  // what makes the difference.
  request.channel = std::make_shared<libp2p::request_response::ResponseChannel<ChunkResponse>>(
      libp2p::request_response::InboundRequestId{8}, peer_, open);
  answer_chunk_request(*behaviour, request, chunks_);
  ASSERT_TRUE(open->response);
  EXPECT_EQ(open->response->data, (Bytes{1, 2, 3}));
}

TEST_F(ChunkServing, OtherInboundEventsHaveTheirDebugLines) {
  log_chunk_response_sent(peer_);
  log_inbound_chunk_failure(peer_, libp2p::request_response::InboundFailure::timeout());
  log_inbound_chunk_failure(peer_, libp2p::request_response::InboundFailure::io_error(
                                       libp2p::request_response::IoError::custom(
                                           libp2p::request_response::IoErrorKind::InvalidData,
                                           "request too large: 257 > 256")));
  // Messages come back in the order they were logged, so this pins the sequence as well as the
  // texts.
  EXPECT_EQ(logs_.messages(Level::debug),
            (std::vector<std::string>{
                "[dht] chunk response sent to " + who_,
                "[dht] inbound chunk request from " + who_ + " failed: Timeout",
                "[dht] inbound chunk request from " + who_ +
                    " failed: Io(Custom { kind: InvalidData, error: \"request too large: 257 > 256\" })",
            }));
}

}  // namespace
}  // namespace vorsel
