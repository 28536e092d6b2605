// The server over real sockets: frame, manifest endpoint, stream endpoint, statuses.

#include <chrono>
#include <thread>

#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;
// Sixty-four hex characters, so it passes the id check and a request for it gets as far as the
// manifest lookup. Nothing is known under it until a test writes a manifest or sets a record for
// it.
const std::string kMissingId(64, 'c');

// A response lets its last chunk go once the server's side of the write has completed, which
// may come a moment after the client has read the bytes or seen the connection end.
bool all_chunks_released(const StreamingCounters& counters) {
  // At most 1000 sleeps of 10 ms: a chunk that is not let go fails the test after about ten
  // seconds instead of hanging it.
  for (int i = 0; i < 1000 && counters.chunks_held.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read once more after the loop, so a release during the last sleep still counts.
  return counters.chunks_held.load() == 0;
}

TEST_F(ServerFixture, HealthPreflightAndTheRoutingLayer) {
  auto health = get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health["content-type"], "text/plain");
  EXPECT_FALSE(health.has("access-control-allow-origin"));  // no page asked
  EXPECT_EQ(health["x-content-type-options"], "nosniff");
  EXPECT_FALSE(health.has("cache-control"));

  // The target names no valid id and carries a query, yet gets 200: a preflight is answered by its
  // method, before the path is examined.
  auto preflight = request(http::verb::options, "/stream/whatever-at/all?x");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight["access-control-allow-methods"], "*");
  EXPECT_EQ(preflight["access-control-allow-headers"], "*");

  // The method is judged on a path that exists, giving 405, while an unknown path asked with GET
  // gives 404. Both answers are empty.
  auto post = request(http::verb::post, "/health");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "");
  auto other = get("/other");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "");

  // HEAD announces the length GET would send, the two bytes of "ok".
  auto head = request(http::verb::head, "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head["content-length"], "2");
  EXPECT_EQ(network->network_calls(), 0);
}

// HTTP treats header names as case-insensitive, so the exact spelling is checked in the raw text
// of the answer.
TEST_F(ServerFixture, HeaderNamesAreLowerCaseOnTheWire) {
  const std::string text =
      raw_exchange("GET /health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  // The line breaks on both sides make each search match a whole header line, while leaving the
  // order of the headers open.
  EXPECT_NE(text.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\ncontent-length: 2\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nconnection: close\r\n"), std::string::npos) << text;
  // The body follows the blank line directly and nothing comes after it.
  EXPECT_TRUE(text.ends_with("\r\n\r\nok")) << text;
}

TEST_F(ServerFixture, KeepAliveForHttp11AndHttp10) {
  // The three requests go out as one string, so the server must keep what it has read beyond the
  // first request and answer in turn. HTTP/1.1 stays open by default, HTTP/1.0 stays open because
  // it asks to, and the third request does not ask. That third one also has no Host header and is
  // still answered with "ok".
  const std::string both = "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" +
                           "GET /health HTTP/1.0\r\nHost: " + host() + "\r\nConnection: keep-alive\r\n\r\n" +
                           "GET /health HTTP/1.0\r\n\r\n";
  const std::string text = raw_exchange(both);
  // Three answers on one connection; the last (HTTP/1.0 without keep-alive) closes it.
  std::size_t count = 0;
  // The end of a header followed by "ok" marks one complete answer. Searching on from pos + 1
  // steps past the match just counted.
  for (auto pos = text.find("\r\n\r\nok"); pos != std::string::npos; pos = text.find("\r\n\r\nok", pos + 1)) ++count;
  EXPECT_EQ(count, 3u) << text;
  EXPECT_NE(text.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
  // An HTTP/1.0 client takes the connection as closing unless told otherwise, so the keep-alive
  // has to be spelled out in an answer.
  EXPECT_NE(text.find("\r\nconnection: keep-alive\r\n"), std::string::npos) << text;
}

TEST_F(ServerFixture, HostOtherThanThisServerIsRefused) {
  const std::string port_text = std::to_string(port);
  struct Case {
    std::string host;
    unsigned status;
  };
  // Name and port must both fit. The loopback address with port 1, or with no port at all, is
  // refused just like a foreign name with the right port.
  const Case cases[] = {
      {"127.0.0.1:" + port_text, 200},
      {"localhost:" + port_text, 200},
      {"evil.example:" + port_text, 403},
      {"127.0.0.1:1", 403},
      {"127.0.0.1", 403},
  };
  for (const auto& c : cases) {
    auto answer = get("/health", {{"host", c.host}});
    EXPECT_EQ(answer.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "") << c.host;
    }
  }
  // The refusal comes before anything else, even a preflight.
  auto preflight = request(http::verb::options, "/health", {{"host", "evil.example:" + port_text}});
  EXPECT_EQ(preflight.status, 403u);
}

TEST_F(ServerFixture, BadIdsAreRefusedBeforeAnyLookup) {
  struct Case {
    std::string target;
    std::string body;
  };
  // Length is checked before the characters: 63 letters plus "g" make 64, so that case reaches the
  // format message. The last target has 62 letters and "%2e%2e", 68 characters as sent but 64 once
  // decoded to "..". Getting the format message rather than the length one shows that the id is
  // decoded before it is checked.
  const Case cases[] = {
      {"/manifest/" + std::string(63, 'a'), "invalid file_id: invalid id length: expected 64, got 63"},
      {"/stream/" + std::string(63, 'a'), "invalid file_id: invalid id length: expected 64, got 63"},
      {"/stream/" + std::string(65, 'a'), "invalid file_id: invalid id length: expected 64, got 65"},
      {"/manifest/" + std::string(63, 'a') + "g", "invalid file_id: invalid id format: must be hex characters only"},
      {"/stream/" + std::string(62, 'a') + "%2e%2e", "invalid file_id: invalid id format: must be hex characters only"},
  };
  for (const auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, 400u) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer["content-type"], "text/plain");
    EXPECT_EQ(answer["cache-control"], "no-store");
  }
  EXPECT_TRUE(logs.has(Level::warn, "[streaming] invalid file_id rejected: invalid id length: expected 64, got 63"));
  EXPECT_EQ(network->network_calls(), 0);
  // "%ff" decodes to a lone byte 0xff, which cannot occur in UTF-8. The target is refused with 400
  // as well; the wording is left open.
  auto not_utf8 = get("/stream/%ff");
  EXPECT_EQ(not_utf8.status, 400u);
}

// Both endpoints share the manifest lookup's outcome: the same status and the same body, whether
// the manifest or the stream was asked for.
TEST_F(ServerFixture, MissingManifest) {
  auto manifest = get("/manifest/" + kMissingId);
  EXPECT_EQ(manifest.status, 404u);
  EXPECT_EQ(manifest.body, "manifest not found: manifest not found in DHT");
  EXPECT_TRUE(logs.has(Level::error, "[streaming] manifest NOT found in DHT for file_id=" + kMissingId));

  auto stream = get("/stream/" + kMissingId);
  EXPECT_EQ(stream.status, 404u);
  EXPECT_EQ(stream.body, "manifest not found: manifest not found in DHT");
  EXPECT_EQ(stream["cache-control"], "no-store");
  EXPECT_TRUE(logs.has(Level::error, "[streaming] manifest not found: manifest not found in DHT"));

  // From here the lookup itself fails, rather than finding nothing. The network's own text then
  // takes the place of "manifest not found in DHT" in the body.
  network->fail_records("network loop closed");
  auto closed = get("/manifest/" + kMissingId);
  EXPECT_EQ(closed.body, "manifest not found: network loop closed");
  EXPECT_TRUE(logs.has(Level::error, "[streaming] DHT get failed: network loop closed"));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] manifest not local, fetching from DHT..."));
}

TEST_F(ServerFixture, ManifestFromTheNetworkIsCachedByteForByte) {
  Manifest m;
  m.file_id = kMissingId;
  m.title = "remote";
  m.mime = "audio/wav";
  // One whole chunk and five bytes more, which agrees with the two chunk ids below. A size that
  // did not fit the list could get the manifest refused for that reason instead.
  m.original_size = kChunkSize + 5;
  m.chunks = {std::string(64, 'd'), std::string(64, 'e')};
  // Spaces the compact writer would not produce: the cached copy must keep them.
  std::string record = manifest_to_json_compact(m);
  // The space goes in right after the opening brace: still the same JSON, but one byte longer than
  // the compact form, so the two can be told apart below.
  record.insert(1, " ");
  network->set_record("manifest:" + kMissingId, libp2p::to_bytes(record));

  auto first = get("/manifest/" + kMissingId);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first["content-type"], "application/json");
  // The client gets the manifest written anew in compact form, without the extra space, while the
  // cached file further down holds the record exactly as it came.
  EXPECT_EQ(first.body, manifest_to_json_compact(m));
  EXPECT_FALSE(first.has("cache-control"));
  // Kept apart from the node's own manifests: nothing has shown yet that its chunks are this file.
  EXPECT_EQ(read_file(dir.path() / "manifests" / (kMissingId + ".fetched.json")), record);
  EXPECT_FALSE(fs::exists(dir.path() / "manifests" / (kMissingId + ".json")));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] manifest found in DHT (" + std::to_string(record.size()) + " bytes)"));

  auto second = get("/manifest/" + kMissingId);
  EXPECT_EQ(second.body, first.body);
  // Still one record lookup after two requests: the second answer came from the ".fetched.json"
  // copy.
  EXPECT_EQ(network->record_calls(), 1);
  EXPECT_TRUE(logs.has(Level::info, "[streaming] found fetched manifest (file not yet verified)"));
}

TEST_F(ServerFixture, RecordThatIsNotThisFilesManifestIsNeitherServedNorCached) {
  Manifest other;
  // The record lies under the key of kMissingId but names another file inside. It is well-formed
  // JSON, so the mismatch of ids is what must get it turned away.
  other.file_id = std::string(64, 'e');
  other.mime = "text/plain";
  other.original_size = 1;
  other.chunks = {std::string(64, 'd')};
  network->set_record("manifest:" + kMissingId, libp2p::to_bytes(manifest_to_json_compact(other)));
  EXPECT_EQ(get("/manifest/" + kMissingId).status, 404u);
  network->set_record("manifest:" + kMissingId, libp2p::to_bytes("not json"));
  EXPECT_EQ(get("/manifest/" + kMissingId).status, 404u);
  // Neither name may appear on disk, since a copy under either one could answer later requests in
  // place of the network.
  EXPECT_FALSE(fs::exists(dir.path() / "manifests" / (kMissingId + ".json")));
  EXPECT_FALSE(fs::exists(dir.path() / "manifests" / (kMissingId + ".fetched.json")));
}

TEST_F(ServerFixture, CorruptLocalManifestIs404WithoutTheNetwork) {
  const auto path = dir.path() / "manifests" / (kMissingId + ".json");
  write_file(path, "{ this is not json");
  // With a record waiting on the network, falling back to it would be possible. The count of zero
  // calls below shows that a local manifest that cannot be parsed ends the lookup.
  network->set_record("manifest:" + kMissingId, libp2p::to_bytes("{}"));
  auto answer = get("/manifest/" + kMissingId);
  EXPECT_EQ(answer.status, 404u);
  EXPECT_TRUE(answer.body.starts_with("manifest not found: ")) << answer.body;
  // The reason after the prefix comes from reading the file. Its wording is not fixed here, just
  // that there is one.
  EXPECT_GT(answer.body.size(), std::string("manifest not found: ").size());
  auto stream = get("/stream/" + kMissingId);
  EXPECT_EQ(stream.status, 404u);
  EXPECT_EQ(network->network_calls(), 0);
  // The damaged file is left as it was, neither removed nor overwritten.
  EXPECT_EQ(read_file(path), "{ this is not json");
  EXPECT_TRUE(logs.has(Level::info, "[streaming] checking local manifest at \"" + path.string() + "\""));
}

// One Range header and the answer it must get. Both ends are inclusive, and "<absent>" is what the
// answer's lookup gives for a header that was not sent.
struct RangeCase {
  std::optional<std::string> range;
  unsigned status;
  std::uint64_t first, last;  // of the body, when 200/206
  std::string content_range;
};

TEST_F(ServerFixture, RangesOfAOneChunkFile) {
  const Bytes data = pattern_bytes(1000);
  const Manifest m = share(data);
  // An end past the file is cut to 999, and a suffix longer than the file means the whole file,
  // still as 206. Well-formed ranges that select nothing get 416: a suffix of zero, a start of
  // 1000 when the last byte is 999, an end before its start. Several ranges, another unit or case,
  // a stray space, missing numbers or a non-ASCII byte make the header ignored, and the whole file
  // goes out as 200.
  const RangeCase cases[] = {
      {std::nullopt, 200, 0, 999, "<absent>"},
      {"bytes=0-", 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=0-499999", 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=-100", 206, 900, 999, "bytes 900-999/1000"},
      {"bytes=-5000", 206, 0, 999, "bytes 0-999/1000"},
      {"bytes=10-10", 206, 10, 10, "bytes 10-10/1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5-3", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 999, "<absent>"},
      {"Bytes=0-1", 200, 0, 999, "<absent>"},
      {"bytes= 0-1", 200, 0, 999, "<absent>"},
      {"bytes=-", 200, 0, 999, "<absent>"},
      {"items=0-1", 200, 0, 999, "<absent>"},
      {"bytes=0-1\xe9", 200, 0, 999, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("<no range>"));
    std::vector<std::pair<std::string, std::string>> headers{{"origin", "vorsel://localhost"}};
    if (c.range) headers.emplace_back("range", *c.range);
    auto answer = get("/stream/" + m.file_id, headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer["content-range"], c.content_range);
    EXPECT_EQ(answer["access-control-allow-origin"], "vorsel://localhost");
    // A 416 has no content, so the checks on body and type further down do not apply to it.
    if (c.status == 416) {
      EXPECT_EQ(answer.body, "");
      EXPECT_FALSE(answer.has("content-type"));
      continue;
    }
    // The case's last byte is inclusive and the iterator's end is not, hence the + 1: 900 to 999
    // gives 100 bytes.
    const std::string expected(data.begin() + c.first, data.begin() + c.last + 1);
    EXPECT_EQ(answer.body, expected);
    EXPECT_EQ(answer["content-type"], "video/mp4");
    EXPECT_EQ(answer["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(answer["accept-ranges"], "bytes");
    EXPECT_EQ(answer["x-content-type-options"], "nosniff");
  }
  // The byte 0xe9 appears in the log as the four characters \xe9, so a header that is not text
  // cannot put raw bytes into a log line.
  EXPECT_TRUE(logs.has(Level::info, "[streaming] Range header: \"bytes=0-1\\xe9\""));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] manifest found: 1 chunks, size=1000"));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] request for file_id=" + m.file_id));
  // One chunk: nothing after it to read ahead.
  EXPECT_FALSE(logs.contains("prefetching"));
  EXPECT_EQ(network->network_calls(), 0);
}

TEST_F(ServerFixture, RangeSpanningTwoChunksAndItsReadAhead) {
  const Bytes data = pattern_bytes(3 * kChunkSize + 10);
  const Manifest m = share(data);
  // With chunks of 262144 bytes the range starts 144 bytes before the end of chunk 0 and ends in
  // chunk 1: 144 + 37857 = 38001 bytes from two chunks. The file has four chunks, the last of 10
  // bytes, so indices 2 and 3 are left to read ahead.
  auto answer = get("/stream/" + m.file_id, {{"range", "bytes=262000-300000"}});
  EXPECT_EQ(answer.status, 206u);
  EXPECT_EQ(answer["content-range"], "bytes 262000-300000/" + std::to_string(data.size()));
  EXPECT_EQ(answer.body, std::string(data.begin() + 262000, data.begin() + 300001));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] fetching bytes 262000-300000, need 2 chunk(s)"));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] prefetching 2 chunks (indices 2-3)"));
  // The read-ahead runs apart from the answer and may finish after the client has its body, so
  // this line is waited for. The chunks are all stored, and it ends without a network call.
  EXPECT_TRUE(logs.wait_for(Level::debug, "[streaming] prefetch: all chunks already cached"));
  EXPECT_EQ(network->network_calls(), 0);
}

TEST_F(ServerFixture, EmptyFileIs204WithoutBody) {
  // The empty file has an id of its own: a manifest of no chunk names no other file.
  const Manifest m = share(Bytes{});
  for (auto method : {http::verb::get, http::verb::head}) {
    // The raw text is needed to see that nothing follows the header. The Range header asks for
    // bytes an empty file does not have, and the answer is still 204, not 416.
    const std::string text = raw_exchange(std::string(method == http::verb::get ? "GET" : "HEAD") + " " + at("/stream/") +
                                          m.file_id + " HTTP/1.1\r\nHost: " + host() +
                                          "\r\nRange: bytes=0-5\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 204 No Content\r\n")) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << text;  // nothing after the header
    EXPECT_EQ(text.find("content-length"), std::string::npos) << text;
  }
}

TEST_F(ServerFixture, HeadAnswersLikeGetWithoutBody) {
  const Bytes data = pattern_bytes(2 * kChunkSize);
  const Manifest m = share(data);
  // Two whole chunks are 524288 bytes, so the range from 100 on announces 524188 bytes and "bytes
  // 100-524287/524288", as GET would.
  auto head = request(http::verb::head, "/stream/" + m.file_id, {{"range", "bytes=100-"}});
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head["content-length"], std::to_string(data.size() - 100));
  EXPECT_EQ(head["content-range"], "bytes 100-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size()));
  EXPECT_EQ(head.body, "");
  // Read without waiting: a HEAD has no body to write, so no chunk may still be held once its
  // answer is in.
  EXPECT_EQ(counters->chunks_held.load(), 0);
}

TEST_F(ServerFixture, UnsafeMimeIsServedAsOctetStream) {
  const Bytes data = pattern_bytes(10);
  // Copied into the header as it stands, this mime would end the content-type line and begin a
  // set-cookie line of its own.
  const Manifest m = share(data, "text/html\r\nset-cookie: a=b");
  auto answer = get("/stream/" + m.file_id);
  EXPECT_EQ(answer.status, 200u);
  // The whole value is replaced; the part before the line break is not kept.
  EXPECT_EQ(answer["content-type"], "application/octet-stream");
  EXPECT_FALSE(answer.has("set-cookie"));
  EXPECT_EQ(answer["x-content-type-options"], "nosniff");
}

TEST_F(ServerFixture, ChunkFromTheSecondProviderIsVerifiedStoredAndThenLocal) {
  const Bytes data = pattern_bytes(1000, 7);
  // The manifest is stored but the chunk is not, so the bytes must come from a provider.
  const Manifest m = share(data, "audio/wav", kChunkSize, /*store_chunks=*/false);
  const std::string id = m.chunks[0];
  const auto liar = make_peer(1), honest = make_peer(2);
  network->set_providers(id, {liar, honest});
  // The wrong answer is as long as the right one, 1000 bytes from another seed, so the hash is
  // what tells them apart.
  network->set_peer_answer(liar, id, pattern_bytes(1000, 8));
  network->set_peer_answer(honest, id, data);

  // Two bytes are asked for, but the hash covers a whole chunk, so all 1000 bytes are fetched,
  // checked and stored before the two go out.
  auto answer = get("/stream/" + m.file_id, {{"range", "bytes=1-2"}});
  EXPECT_EQ(answer.status, 206u);
  EXPECT_EQ(answer.body, std::string(data.begin() + 1, data.begin() + 3));
  EXPECT_EQ(read_file(chunk_path(id)), std::string(data.begin(), data.end()));
  EXPECT_EQ(network->last_attempts(), 5u);
  EXPECT_TRUE(logs.has(Level::info, "[streaming] chunk " + id + " NOT in cache, fetching from P2P network..."));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] chunk " + id + " has 2 known provider(s)"));
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] trying provider 1/2 (" + liar.to_string() + ") for chunk " + id));
  // Matched in part, because the line goes on with the hash of the wrong bytes.
  EXPECT_TRUE(logs.contains("[streaming] chunk " + id + " from " + liar.to_string() + " has invalid hash: expected " + id + " got "));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] chunk " + id + " received from " + honest.to_string() +
                                        " (1000 bytes, hash verified)"));
  EXPECT_EQ(network->gossip_calls(), 0);

  auto again = get("/stream/" + m.file_id);
  EXPECT_EQ(again.body, std::string(data.begin(), data.end()));
  // Still the two requests of the first answer, one to each provider: the second answer read the
  // stored chunk.
  EXPECT_EQ(network->chunk_requests().size(), 2u);
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] chunk " + id + " found in local cache"));
}

TEST_F(ServerFixture, OnlyTheFirstThreeProvidersAreAsked) {
  const Bytes data = pattern_bytes(100, 9);
  const Manifest m = share(data, "audio/wav", kChunkSize, false);
  const std::string id = m.chunks[0];
  std::vector<libp2p::PeerId> five;
  for (int i = 1; i <= 5; ++i) five.push_back(make_peer(i));
  network->set_providers(id, five);
  // Were a fourth provider asked, it would answer and the broadcast would not be needed. Three
  // requests, and a chunk that came by gossipsub, show the limit.
  network->set_peer_answer(five[3], id, data);  // the fourth would have it
  network->set_gossip_answer(id, data);
  auto answer = get("/stream/" + m.file_id);
  EXPECT_EQ(answer.status, 200u);
  const auto asked = network->chunk_requests();
  ASSERT_EQ(asked.size(), 3u);
  // Providers are tried in the order the lookup listed them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(asked[i].first, five[i].to_string());
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] trying provider 3/3 (" + five[2].to_string() + ") for chunk " + id));
  EXPECT_TRUE(logs.has(Level::warn, "[streaming] chunk " + id + " failed from " + five[0].to_string() +
                                        ": chunk request failed after 5 attempts"));
  EXPECT_TRUE(logs.has(Level::info, "[streaming] chunk " + id + " falling back to gossipsub broadcast"));
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] chunk " + id + " received via gossipsub (hash verified)"));
  // The broadcast gets 30 seconds, the same figure that the timeout message gives.
  EXPECT_EQ(network->last_wait(), std::chrono::milliseconds(30'000));
  // A chunk that came by broadcast is stored like one from a provider, once its hash has matched.
  EXPECT_TRUE(fs::exists(chunk_path(id)));
}

TEST_F(ServerFixture, FailedChunkStatuses) {
  struct Case {
    std::optional<Result<Bytes>> gossip;  // nullopt: no answer within the wait
    unsigned status;
    std::string retry_after;
    std::string body;
  };
  // The status tells the client whether to try again. No answer in time is 504 and bytes that do
  // not match the id are 502, with waits of 5 and 10 seconds. A closed network or a dropped waiter
  // is 503 with 3 seconds. A chunk that was not found is 404 and suggests no retry.
  const Case cases[] = {
      {std::nullopt, 504, "5", "chunk fetch failed: gossipsub: chunk fetch timeout (30s)"},
      {Result<Bytes>(pattern_bytes(5, 99)), 502, "10", "chunk fetch failed: gossipsub: chunk hash mismatch"},
      {Result<Bytes>(fail("chunk not found")), 404, "<absent>", "chunk fetch failed: chunk not found"},
      {Result<Bytes>(fail("network loop closed")), 503, "3", "chunk fetch failed: network loop closed"},
      {Result<Bytes>(std::unexpected(Error(libp2p::Errc::closed, "dropped"))), 503, "3",
       "chunk fetch failed: gossipsub: chunk waiter channel closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new seed for each case gives a new chunk id, so neither a stored chunk nor an answer set
    // for an earlier case can reach this one.
    const Manifest m = share(pattern_bytes(50, 100 + n++), "audio/wav", kChunkSize, false);
    if (c.gossip) network->set_gossip_answer(m.chunks[0], *c.gossip);
    auto answer = get("/stream/" + m.file_id);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer["retry-after"], c.retry_after) << c.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer["cache-control"], "no-store");
    // "chunk fetch failed: " is 20 characters long; the log carries the same reason without it.
    EXPECT_TRUE(logs.has(Level::error, "[streaming] fetch_byte_range failed: " + c.body.substr(20)));
    // Nothing is stored after a failure, not even the five bytes that did arrive in the mismatch
    // case.
    EXPECT_FALSE(fs::exists(chunk_path(m.chunks[0])));
  }
  // The same seed as the first case makes the same bytes, so sharing them again gives back that
  // case's chunk id.
  EXPECT_TRUE(logs.has(Level::info, "[streaming] chunk " + share(pattern_bytes(50, 100), "audio/wav", kChunkSize, false).chunks[0] +
                                        " has 0 known provider(s)"));
  EXPECT_FALSE(logs.contains("prefetching"));
}

TEST_F(ServerFixture, ContradictoryManifestsGetAnErrorStatus) {
  struct Case {
    std::uint64_t size, chunk_size;
    std::size_t chunks;
  };
  // The stored chunk has 1000 bytes. In the second case two chunks cover 524288 of 786432 bytes,
  // in the third there is no chunk for 1000 bytes, and in the last one chunk would have to supply
  // 5000.
  const Case cases[] = {
      {1000, 0, 1},         // would divide by zero
      {3 * kChunkSize, kChunkSize, 2},  // the chunk list ends before the file
      {1000, kChunkSize, 0},
      {5000, kChunkSize, 1},  // the stored chunk is shorter than the range needs
  };
  const Bytes data = pattern_bytes(1000);
  const std::string id = chunk_id_of(data);
  // The chunk is really there under its right hash, so a failure comes from the manifest's numbers
  // and not from a chunk that is lacking.
  write_file(chunk_path(id), data);
  for (const auto& c : cases) {
    Manifest m;
    m.file_id = kMissingId;
    m.mime = "video/mp4";
    m.original_size = c.size;
    m.chunk_size = c.chunk_size;
    m.chunks.assign(c.chunks, id);
    put_manifest(m);
    // Refused when the manifest is read, or when its range is planned; never a crash and
    // never a body shorter than announced.
    auto answer = get("/stream/" + kMissingId);
    // Either status will do, as it depends on whether reading the manifest or planning the range
    // notices the contradiction first.
    EXPECT_TRUE(answer.status == 503u || answer.status == 404u) << answer.status << " " << answer.body;
    EXPECT_TRUE(answer.body.starts_with("chunk fetch failed: ") || answer.body.starts_with("manifest not found: "))
        << answer.body;
  }
}

TEST_F(ServerFixture, LaterChunkFailureCutsTheBodyShort) {
  const Bytes data = pattern_bytes(kChunkSize + 100);
  const Manifest m = share(data);
  fs::remove(chunk_path(m.chunks[1]));  // the second chunk is nowhere to be had
  const std::string text = raw_exchange("GET " + at("/stream/" + m.file_id) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  // The first chunk was in hand, so 200 and the full length had already gone out when the second
  // failed. The status can no longer change.
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 200);
  EXPECT_NE(text.find("content-length: " + std::to_string(data.size())), std::string::npos);
  const auto body_at = text.find("\r\n\r\n") + 4;
  // 262144 bytes arrive where 262244 were announced. Ending the connection is how the client
  // learns that the body is incomplete.
  EXPECT_EQ(text.size() - body_at, kChunkSize);  // the first chunk, then the connection ends
  EXPECT_TRUE(logs.has(Level::error,
                       "[streaming] fetch_byte_range failed: gossipsub: chunk fetch timeout (30s)"));
  EXPECT_TRUE(all_chunks_released(*counters));
}

TEST_F(ServerFixture, LargeSparseFileStreamsWithAFewChunksHeld) {
  // 128 MiB of zeros: every chunk is the same, so the store holds one file.
  const Bytes zeros(kChunkSize, 0);
  const std::string id = chunk_id_of(zeros);
  write_file(chunk_path(id), zeros);
  Manifest m;
  m.file_id = kMissingId;
  m.mime = "video/webm";
  // 512 chunks of 262144 bytes are 134217728 bytes, the 128 MiB above.
  m.original_size = 512 * kChunkSize;
  m.chunks.assign(512, id);
  put_manifest(m);

  // The empty string stands for a request without a Range header; the other asks for the same
  // bytes as an open-ended range.
  for (const char* range : {"", "bytes=0-"}) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, at("/stream/" + kMissingId), 11};
    req.set(http::field::host, host());
    if (*range) req.set(http::field::range, range);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Tells the parser to expect no body, so reading stops after the header and the loop below
    // takes the body from the socket, piece by piece, without ever storing 128 MiB.
    parser.skip(true);
    http::read_header(socket, buffer, parser);
    EXPECT_EQ(parser.get()["content-length"], std::to_string(m.original_size));
    std::vector<char> chunk(256 * 1024);
    auto zero = [](const char* p, std::size_t n) { return std::all_of(p, p + n, [](char b) { return b == 0; }); };
    // Reading the header may have pulled in the first bytes of the body too. They are left in the
    // buffer and must be counted, or the loop would go on waiting for bytes that had already come.
    std::uint64_t received = buffer.size();
    bool all_zero = zero(static_cast<const char*>(buffer.data().data()), buffer.size());
    while (received < m.original_size) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      // An early end is not reported here: received then stays below the size and the check after
      // the loop fails.
      if (ec) break;
      all_zero &= zero(chunk.data(), n);
      received += n;
    }
    EXPECT_EQ(received, m.original_size) << range;
    EXPECT_TRUE(all_zero);
  }
  // The answer never held more than the chunk being sent and the range's window fetched
  // ahead of it.
  EXPECT_LE(counters->peak_chunks_held.load(), static_cast<std::int64_t>(StreamingConfig{}.range_window + 1));
  // Without this lower bound a counter that nobody moved would satisfy the limit above.
  EXPECT_GE(counters->peak_chunks_held.load(), 1);
  EXPECT_TRUE(all_chunks_released(*counters));
}

TEST(StreamingServerStart, PortInUseFailsWithTheSystemText) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor listens on it until the test ends,
  // so the server's own attempt must fail.
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const auto busy = taken.local_endpoint().port();
  auto ctx = std::make_shared<StreamingContext>();
  StreamingServerOptions options;
  options.network = std::make_shared<FakeNetwork>(io.get_executor());
  auto started = asio::co_spawn(io, start_streaming_server(ctx, busy, options), asio::use_future);
  // The coroutine runs on this thread, inside run(), which returns once no work is left. Calling
  // get() first would block for good.
  io.run();
  auto result = started.get();
  ASSERT_FALSE(result);
  // The number is the system's own code for an address in use, 98 on Linux, so this text is tied
  // to that platform.
  EXPECT_EQ(result.error().message(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace vorsel::streaming::testing
