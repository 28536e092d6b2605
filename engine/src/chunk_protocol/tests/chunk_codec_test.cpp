// The chunk protocol's bytes on the wire: golden frames, the reader's forms and refusals,
// the frame limits, and the log text of a response.

#include "engine/src/chunk_protocol/chunk_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/src/chunk_protocol/tests/test_bytes.hpp"
#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/testing/run_sync.hpp"

namespace vorsel {
namespace {

using libp2p::Bytes;
using libp2p::test::MemoryStream;
using libp2p::test::run_sync;
using test::be32;
using test::concat;
using test::hex;

// 64 characters are more than the 23 that fit a one-byte CBOR text head, so frames with this id
// carry the two-byte head 78 40.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ChunkResponse found(Bytes data) { return ChunkResponse{true, std::move(data), std::nullopt}; }
ChunkResponse missing(std::string why) { return ChunkResponse{false, {}, std::move(why)}; }
Bytes abc() { return libp2p::to_bytes("abc"); }

// Returns everything the codec wrote, length prefix included. EXPECT_TRUE reports a failed write
// without stopping, so the helper then returns whatever reached the stream.
Bytes written_request(const ChunkRequest& r) {
  MemoryStream s;
  ChunkCodec codec;
  auto ok = run_sync(codec.write_request("/vorsel/chunk/1.0.0", s, r));
  EXPECT_TRUE(ok) << ok.error().debug();
  return s.written();
}

Bytes written_response(const ChunkResponse& r) {
  MemoryStream s;
  ChunkCodec codec;
  auto ok = run_sync(codec.write_response("/vorsel/chunk/1.0.0", s, r));
  EXPECT_TRUE(ok) << ok.error().debug();
  return s.written();
}

// The 80 bytes are a 4-byte big-endian length of 76 (4C) and the body: 1 byte of map head, 9 of
// key, 2 of text head and 64 of id. Reading the same frame back holds the reader to the writer's
// layout.
TEST(ChunkCodecGolden, RequestForAFullIdIsThe80ByteFrame) {
  Bytes frame = written_request(ChunkRequest{kId});
  Bytes expected = concat(hex("00 00 00 4C A1 68 63 68 75 6E 6B 5F 69 64 78 40"), libp2p::to_bytes(kId));
  EXPECT_EQ(frame, expected);
  ASSERT_EQ(frame.size(), 80u);

  MemoryStream in(frame);
  auto back = run_sync(ChunkCodec().read_request("/vorsel/chunk/1.0.0", in));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->chunk_id, kId);
}

// The first body counts 1 for the map, 6 + 1 for found, 5 + 4 for data and 6 + 1 for error, 24 in
// all. In the second, data is the single byte 40 and the error is head 6F plus 15 characters,
// which makes 36. The data and error keys are written even when their values are empty or null.
TEST(ChunkCodecGolden, ResponsesAreTheThreeKeyMapInOrder) {
  EXPECT_EQ(written_response(found(abc())),
            concat(be32(24), hex("A3 65 66 6F 75 6E 64 F5 64 64 61 74 61 43 61 62 63 65 65 72 72 6F 72 F6")));
  EXPECT_EQ(written_response(missing("chunk not found")),
            concat(be32(36), concat(hex("A3 65 66 6F 75 6E 64 F4 64 64 61 74 61 40 65 65 72 72 6F 72 6F"),
                                    libp2p::to_bytes("chunk not found"))));
}

// The sizes from 23 to 65536 sit on both sides of the points where the length head grows: 1 byte
// up to 23, 2 up to 255, 3 up to 65535, then 5. So 23 bytes of data give 20 + 1 + 23 = 44, but 24
// give 20 + 2 + 24 = 46.
TEST(ChunkCodecGolden, HeadsTakeTheShortestForm) {
  // Body = 20 bytes of keys and simple values + the data's head + the data.
  struct Case {
    std::size_t data;
    std::size_t body;
  } cases[] = {{0, 21}, {23, 44}, {24, 46}, {255, 277}, {256, 279}, {65535, 65558}, {65536, 65561}, {262144, 262169}};
  for (auto c : cases) {
    auto body = encode_chunk_response(found(Bytes(c.data, 7)));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), c.body) << c.data;
  }
  // The id's head starts at offset 10, after the map byte and the 9-byte key. A length of 24 needs
  // 78 18, while 23 still fits into the head byte itself: 60 + 17 = 77 in hex.
  auto id24 = encode_chunk_request(ChunkRequest{std::string(24, 'a')});
  ASSERT_TRUE(id24);
  EXPECT_EQ(Bytes(id24->begin() + 10, id24->begin() + 12), hex("78 18"));
  auto id23 = encode_chunk_request(ChunkRequest{std::string(23, 'a')});
  EXPECT_EQ((*id23)[10], 0x77);
}

TEST(ChunkCodecGolden, FullChunkTravelsIn262173BytesAndComesBackUnchanged) {
  Bytes chunk(262144);
  // 31 is odd, so the low byte runs through 256 different values before it repeats; data shifted
  // by fewer than 256 bytes would not compare equal.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Bytes frame = written_response(found(chunk));
  // 4 bytes of length, 20 of keys and simple values, 5 of data head and 262144 of data. The prefix
  // counts only what follows it, hence 262169 below.
  ASSERT_EQ(frame.size(), 262173u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), be32(262169));
  MemoryStream in(frame, 1000);  // partial reads along the way
  auto back = run_sync(ChunkCodec().read_response("/vorsel/chunk/1.0.0", in));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, found(chunk));
}

TEST(ChunkCodecGolden, FullChunkGoesOnTheWireFromTheAnswersOwnBuffer) {
  Bytes chunk(262144, 0x3c);
  // Moving a vector keeps its buffer, so this address, taken before the move, must turn up again
  // in the write that carries the data.
  const std::uint8_t* bytes_read = chunk.data();
  MemoryStream s;
  auto ok = run_sync(ChunkCodec().write_response("/vorsel/chunk/1.0.0", s, found(std::move(chunk))));
  ASSERT_TRUE(ok) << ok.error().debug();
  ASSERT_EQ(s.written().size(), 262173u);
  // A write of exactly 262144 bytes exists only if the data goes out apart from its head and the
  // rest; one joined body would give a larger write and the search would fail.
  auto data_write = std::find_if(s.writes().begin(), s.writes().end(),
                                 [](libp2p::BytesView w) { return w.size() == 262144; });
  ASSERT_NE(data_write, s.writes().end());
  EXPECT_EQ(data_write->data(), bytes_read);  // not copied into an encoded body
}

TEST(ChunkCodecGolden, TextThatIsNotUtf8CannotBeEncoded) {
  MemoryStream s;
  auto r = run_sync(ChunkCodec().write_request("p", s, ChunkRequest{"\xff"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug().rfind("Custom { kind: InvalidData, error: \"CBOR encode error: ", 0), 0u)
      << r.error().debug();
  // Encoding has to fail before the length prefix goes out, or the peer would be left waiting for
  // a body.
  EXPECT_TRUE(s.written().empty());
}

// Nested arrays as the value of an unknown key, so that the outer map is level 1.
Bytes nested_in_unknown_key(int arrays) {
  // 61 78 is the one-character key x, which no field has, so its value is skipped. That value is a
  // chain of one-element arrays (81) around the integer 0, which makes the skipping code count
  // depth too.
  Bytes b = hex("A3 {found} F5 {data} 40 61 78");
  for (int i = 0; i < arrays; ++i) b.push_back(0x81);
  b.push_back(0x00);
  return b;
}

Bytes tags_on_found(int tags) {
  // Each C1 is a tag head that wraps what follows, so the tags nest around the value F5. The
  // tables below accept 126 and refuse 127, the same edge as for arrays: tags use up the depth
  // limit as well.
  Bytes b = hex("A2 {found}");
  for (int i = 0; i < tags; ++i) b.push_back(0xC1);
  return concat(b, hex("F5 {data} 40"));
}

// A field can be named by text, by bytes or by its position (0 found, 1 data, 2 error), and the
// array form uses the same order. Data may also come as integers: 83 18 61 18 62 18 63 is an array
// of 97, 98 and 99, again abc. In the case with unknown keys, x, 7 and the byte string 00 match no
// field, and their map, float and undefined values are skipped whole.
TEST(ChunkResponseDecoder, AcceptsEveryFormTheRulesAllow) {
  const ChunkResponse fabc = found(abc());
  struct Case {
    const char* name;
    Bytes body;
    ChunkResponse want;
  } cases[] = {
      {"canonical", hex("A3 {found} F5 {data} 43 616263 {error} F6"), fabc},
      {"keys in another order", hex("A3 {error} F6 {data} 43 616263 {found} F5"), fabc},
      {"indefinite map", hex("BF {found} F5 {data} 43 616263 {error} F6 FF"), fabc},
      {"no error key", hex("A2 {found} F5 {data} 43 616263"), fabc},
      {"error text", concat(hex("A3 {found} F4 {data} 40 {error} 6F"), libp2p::to_bytes("chunk not found")),
       missing("chunk not found")},
      {"integer keys", hex("A3 00 F5 01 43 616263 02 F6"), fabc},
      {"byte-string keys", hex("A2 45 666F756E64 F5 44 64617461 43 616263"), fabc},
      {"array form", hex("83 F5 43 616263 F6"), fabc},
      {"indefinite array form", hex("9F F5 43 616263 F6 FF"), fabc},
      {"array form with error text", hex("83 F4 40 62 6869"), missing("hi")},
      {"data as integers", hex("A2 {found} F5 {data} 83 18 61 18 62 18 63"), fabc},
      {"data as indefinite integers", hex("A2 {found} F5 {data} 9F 18 61 18 62 18 63 FF"), fabc},
      {"data as text", hex("A2 {found} F5 {data} 63 616263"), fabc},
      {"data as indefinite bytes", hex("A2 {found} F5 {data} 5F 41 61 42 6263 FF"), fabc},
      {"data with a long head", hex("A2 {found} F5 {data} 58 03 616263"), fabc},
      {"tags skipped", hex("D8 20 A2 {found} C1 F5 C2 {data} D9 0100 43 616263"), fabc},
      {"error as UTF-8 bytes", hex("A3 {found} F4 {data} 40 {error} 42 6869"), missing("hi")},
      {"error as indefinite text", hex("A3 {found} F4 {data} 40 {error} 7F 61 68 61 69 FF"), missing("hi")},
      {"capitalised key skipped", hex("A3 65 466F756E64 F4 {found} F5 {data} 43 616263"), fabc},
      {"unknown keys skipped", hex("A5 {found} F5 {data} 43 616263 61 78 A1 01 82 01 02 07 F9 3C00 41 00 F7"), fabc},
      {"126 levels inside", nested_in_unknown_key(126), found({})},
      {"126 tags on a value", tags_on_found(126), found({})},
  };
  // Runs each body through both ways of decoding. The second gets a copy, so the table's own body
  // stays intact.
  for (auto& c : cases) {
    auto r = decode_chunk_response(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
    // Taking the body over (the data moved to the front of its buffer) reads the same.
    auto owned = decode_chunk_response(Bytes(c.body));
    ASSERT_TRUE(owned) << c.name << " (owned): " << owned.error().message();
    EXPECT_EQ(*owned, c.want) << c.name << " (owned)";
  }
}

// Each case pins the reason for the refusal, not just the fact. Lengths and counts of eight FF
// bytes must give unexpected end; a decoder that reserved the claimed size first would throw there
// instead. A name and its position are one field, so found followed by key 00 is a duplicate.
// Element 19 0100 is 256, one above what a byte can hold. The break FF may close an indefinite
// item only where a new key or element could start, not in place of a value.
TEST(ChunkResponseDecoder, RefusesEverythingElse) {
  struct Case {
    const char* name;
    Bytes body;
    const char* error;  // a part of the message
  } cases[] = {
      {"empty body", {}, "unexpected end of input at offset 0"},
      {"byte after the map", hex("A3 {found} F5 {data} 40 {error} F6 00"), "trailing data"},
      {"runs past the end", hex("A3 {found} F5 {data} 43 6162"), "unexpected end"},
      {"huge string length", hex("A2 {found} F5 {data} 5B FFFFFFFFFFFFFFFF"), "unexpected end"},
      {"huge array count", hex("A2 {found} F5 {data} 9B FFFFFFFFFFFFFFFF"), "unexpected end"},
      {"huge map count", hex("BB FFFFFFFFFFFFFFFF {found} F5"), "unexpected end"},
      {"found missing", hex("A1 {data} 40"), "missing field `found`"},
      {"found only capitalised", hex("A2 65 466F756E64 F5 {data} 40"), "missing field `found`"},
      {"data missing", hex("A1 {found} F5"), "missing field `data`"},
      {"duplicate key", hex("A3 {found} F5 {found} F5 {data} 40"), "duplicate field `found`"},
      {"duplicate by position", hex("A3 {found} F5 00 F4 {data} 40"), "duplicate field `found`"},
      {"negative key", hex("A3 20 F5 {found} F5 {data} 40"), "invalid type: negative integer, expected field identifier"},
      {"null key", hex("A3 F6 F5 {found} F5 {data} 40"), "invalid type: null"},
      {"boolean key", hex("A3 F5 F5 {found} F5 {data} 40"), "invalid type: boolean"},
      {"float key", hex("A3 F9 0000 F5 {found} F5 {data} 40"), "invalid type: floating-point number"},
      {"array key", hex("A3 80 F5 {found} F5 {data} 40"), "invalid type: array"},
      {"map key", hex("A3 A0 F5 {found} F5 {data} 40"), "invalid type: map"},
      {"found as integer", hex("A2 {found} 01 {data} 40"), "invalid type: unsigned integer, expected a boolean"},
      {"found as float", hex("A2 {found} F9 3C00 {data} 40"), "expected a boolean"},
      {"error undefined", hex("A3 {found} F4 {data} 40 {error} F7"), "invalid type: undefined, expected a string"},
      {"error as integer", hex("A3 {found} F4 {data} 40 {error} 01"), "expected a string"},
      {"data as boolean", hex("A2 {found} F5 {data} F5"), "expected a byte string"},
      {"data element 256", hex("A2 {found} F5 {data} 82 01 19 0100"), "invalid value: integer `256`, expected u8"},
      {"data element negative", hex("A2 {found} F5 {data} 81 20"), "expected u8"},
      {"array of two", hex("82 F5 40"), "invalid length 2, expected struct ChunkResponse with 3 elements"},
      {"array of four", hex("84 F5 40 F6 F6"), "invalid length 4, expected struct ChunkResponse with 3 elements"},
      {"indefinite array of two", hex("9F F5 40 FF"), "invalid length 2, expected struct ChunkResponse with 3 elements"},
      {"indefinite array of four", hex("9F F5 40 F6 F6 FF"), "expected struct ChunkResponse with 3 elements"},
      {"top-level integer", hex("01"), "invalid type: unsigned integer, expected struct ChunkResponse"},
      {"top-level text", hex("61 61"), "expected struct ChunkResponse"},
      {"invalid UTF-8 in error", hex("A3 {found} F4 {data} 40 {error} 62 C3 28"), "invalid UTF-8"},
      {"invalid UTF-8 in error bytes", hex("A3 {found} F4 {data} 40 {error} 41 FF"), "invalid UTF-8"},
      {"invalid UTF-8 in data text", hex("A2 {found} F5 {data} 62 ED A080"), "invalid UTF-8"},
      {"invalid UTF-8 in a skipped key", hex("A3 {found} F5 {data} 40 61 FF 00"), "invalid UTF-8"},
      {"invalid UTF-8 in a skipped value", hex("A3 {found} F5 {data} 40 61 78 62 E282"), "invalid UTF-8"},
      {"overlong UTF-8", hex("A3 {found} F4 {data} 40 {error} 62 C0 AF"), "invalid UTF-8"},
      {"reserved 1C", hex("1C"), "reserved initial byte"},
      {"reserved 3D", hex("3D"), "reserved initial byte"},
      {"reserved 5E in data", hex("A2 {found} F5 {data} 5E"), "reserved initial byte"},
      {"reserved 7C", hex("7C"), "reserved initial byte"},
      {"reserved 9D", hex("9D"), "reserved initial byte"},
      {"reserved BE", hex("BE"), "reserved initial byte"},
      {"reserved DC", hex("DC"), "reserved initial byte"},
      {"reserved FE", hex("FE"), "reserved initial byte"},
      {"reserved 1F", hex("1F"), "reserved initial byte"},
      {"reserved 3F", hex("3F"), "reserved initial byte"},
      {"reserved DF", hex("DF"), "reserved initial byte"},
      {"simple E0", hex("A3 {found} F5 {data} 40 61 78 E0"), "unassigned simple value"},
      {"simple F3", hex("A3 {found} F5 {data} 40 61 78 F3"), "unassigned simple value"},
      {"simple F8", hex("A3 {found} F5 {data} 40 61 78 F8 20"), "unassigned simple value"},
      {"top-level break", hex("FF"), "unexpected break"},
      {"break in a definite map", hex("A2 {found} FF {data} 40"), "unexpected break"},
      {"break as a map value", hex("BF {found} F5 {data} FF"), "unexpected break"},
      {"tagged break", hex("BF {found} F5 {data} 40 C1 FF"), "unexpected break"},
      {"wrong chunk type", hex("A2 {found} F5 {data} 5F 61 61 FF"), "invalid chunk"},
      {"nested indefinite chunk", hex("A2 {found} F5 {data} 5F 5F FF FF"), "invalid chunk"},
      {"127 levels inside", nested_in_unknown_key(127), "recursion limit exceeded"},
      {"127 tags on a value", tags_on_found(127), "recursion limit exceeded"},
  };
  for (auto& c : cases) {
    auto r = decode_chunk_response(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    // The owning form must refuse too, but its message is not compared.
    EXPECT_FALSE(decode_chunk_response(Bytes(c.body))) << c.name << " (owned)";
  }
}

// The accepted bodies all spell abcd: by name, by position, as an array, as bytes, and as 7F with
// the chunks ab and cd. With one field only position 0 exists, so A1 01 60 skips an unknown key
// and then lacks chunk_id. The value 60 is empty text, which decoding allows; the rule of 64 hex
// digits is applied by is_chunk_id when a request is served.
TEST(ChunkRequestDecoder, FormsAndRefusals) {
  const char* ok[] = {
      "A1 {chunk_id} 64 61626364",       "81 64 61626364",       "A1 00 64 61626364",
      "A1 {chunk_id} 44 61626364",       "9F 64 61626364 FF",    "A2 61 78 01 {chunk_id} 64 61626364",
      "BF {chunk_id} 7F 62 6162 62 6364 FF FF",
  };
  for (const char* body : ok) {
    auto r = decode_chunk_request(hex(body));
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    EXPECT_EQ(r->chunk_id, "abcd") << body;
  }
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {"A0", "missing field `chunk_id`"},
      {"A1 01 60", "missing field `chunk_id`"},
      {"A2 {chunk_id} 60 00 60", "duplicate field `chunk_id`"},
      {"80", "invalid length 0, expected struct ChunkRequest with 1 element"},
      {"82 60 60", "invalid length 2, expected struct ChunkRequest with 1 element"},
      {"A1 {chunk_id} 01", "invalid type: unsigned integer, expected a string"},
      {"A1 {chunk_id} F6", "expected a string"},
      {"A1 {chunk_id} 41 FF", "invalid UTF-8"},
      {"F5", "expected struct ChunkRequest"},
      {"A1 {chunk_id} 60 60", "trailing data"},
  };
  for (const auto& c : bad) {
    auto r = decode_chunk_request(hex(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.body << ": " << r.error().message();
  }
}

// A length over the limit must be refused with only the 4 prefix bytes consumed, before the body
// is read. The limit is 256 for a request and 307200 for a response, and a length equal to it
// still reads.
TEST(ChunkCodecFrames, LimitsAreCheckedFromTheLengthAlone) {
  // A request body of exactly 256 bytes: 10 bytes of map and key, a 2-byte head, 244 chars.
  Bytes request256 = concat(hex("A1 {chunk_id} 78 F4"), Bytes(244, 'a'));
  ASSERT_EQ(request256.size(), 256u);
  // The largest found answer: 307,175 data bytes, a body of 307,200.
  Bytes response307200 = *encode_chunk_response(found(Bytes(307175, 1)));
  // 20 + 5 + 307175 = 307200, with 5 for the data's head, so one more data byte would pass the
  // limit.
  ASSERT_EQ(response307200.size(), 307200u);

  struct Case {
    const char* name;
    bool request;
    Bytes input;
    const char* error;  // debug form; nullptr: read succeeds
    // Counts the prefix too: 260 is 4 + 256, and the cut body gives 12 because 4 + 8 bytes were
    // all there was. In the last case 4 + 21 leaves the four extra bytes in the stream; a reader
    // that ran to the end would have taken 29.
    std::size_t consumed;
  } cases[] = {
      {"request of 256", true, concat(be32(256), request256), nullptr, 260},
      {"request of 257", true, concat(be32(257), concat(request256, hex("00"))),
       "Custom { kind: InvalidData, error: \"request too large: 257 > 256\" }", 4},
      {"response of 307200", false, concat(be32(307200), response307200), nullptr, 307204},
      {"response of 307201", false, concat(be32(307201), Bytes(307201, 0)),
       "Custom { kind: InvalidData, error: \"response too large: 307201 > 307200\" }", 4},
      {"length 0", false, be32(0),
       "Custom { kind: InvalidData, error: \"CBOR decode error: unexpected end of input at offset 0\" }", 4},
      {"two length bytes", false, hex("00 00"), "Kind(UnexpectedEof)", 2},
      {"body cut short", false, concat(be32(24), hex("A3 {found} F5")), "Kind(UnexpectedEof)", 12},
      {"positional key", true, concat(be32(3), hex("A1 00 60")), nullptr, 7},
      {"byte after the body is not read", false,
       concat(concat(be32(21), *encode_chunk_response(found({}))), hex("DEADBEEF")), nullptr, 25},
  };
  for (auto& c : cases) {
    MemoryStream s(c.input);
    std::string error;
    if (c.request) {
      auto r = run_sync(ChunkCodec().read_request("p", s));
      if (!r) error = r.error().debug();
    } else {
      auto r = run_sync(ChunkCodec().read_response("p", s));
      if (!r) error = r.error().debug();
    }
    // A std::string must not be compared with a null character pointer, so the cases that succeed
    // are checked against an empty text instead.
    if (c.error)
      EXPECT_EQ(error, c.error) << c.name;
    else
      EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(s.consumed(), c.consumed) << c.name;
  }
}

// Data prints as decimal numbers, so abc becomes 97, 98, 99. The error is quoted, and its quotes,
// newline, backslash and control character 1b are escaped, which keeps the text on one log line.
TEST(ChunkResponseDebug, ListsBytesAndEscapesTheError) {
  EXPECT_EQ(chunk_response_debug(found(abc())), "ChunkResponse { found: true, data: [97, 98, 99], error: None }");
  EXPECT_EQ(chunk_response_debug(missing("bad \"id\"\n\\\x1b")),
            "ChunkResponse { found: false, data: [], error: Some(\"bad \\\"id\\\"\\n\\\\\\u{1b}\") }");
  Bytes forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i);
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += (i ? ", " : "") + std::to_string(i);
  // 40 bytes against a limit of 32: the list stops after the number 31, and the full size follows
  // the dots.
  EXPECT_EQ(chunk_response_debug(found(forty), 32),
            "ChunkResponse { found: true, data: [" + first32 + ", ...] (40 bytes), error: None }");
  // Exactly at the limit nothing is cut, so neither the dots nor the size appears.
  Bytes thirty_two(forty.begin(), forty.begin() + 32);
  EXPECT_EQ(chunk_response_debug(found(thirty_two), 32),
            "ChunkResponse { found: true, data: [" + first32 + "], error: None }");
}

}  // namespace
}  // namespace vorsel
