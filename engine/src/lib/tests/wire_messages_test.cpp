// Gossip payloads: the exact written forms and what the readers accept.
#include <gtest/gtest.h>

#include <string>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/wire_messages.hpp"

using namespace vorsel;

// Compares whole strings, so key order, spacing and the explicit null for an empty optional are
// all pinned. A change that still gives equivalent JSON fails here.
TEST(WireMsgJson, WrittenForms) {
  EXPECT_EQ(wire_msg_to_json(ChunkReq{"P", "C"}), R"({"t":"req","from":"P","chunk":"C"})");
  EXPECT_EQ(wire_msg_to_json(ChunkResp{"P", "C", true, "AAE=", std::nullopt}),
            R"({"t":"resp","to":"P","chunk":"C","ok":true,"data_b64":"AAE=","err":null})");
  EXPECT_EQ(wire_msg_to_json(ChunkResp{"P", "C", false, std::nullopt, "chunk not found"}),
            R"({"t":"resp","to":"P","chunk":"C","ok":false,"data_b64":null,"err":"chunk not found"})");
}

// The reader takes keys in any order, skips unknown keys even when their values are nested, and
// allows white space around the object. An absent "data_b64" or "err" reads the same as null,
// while an empty "data_b64" stays a present, empty string.
TEST(WireMsgJson, ReaderAcceptsAnyOrderAndUnknownKeys) {
  struct Case {
    std::string text;
    WireMsg expected;
  } cases[] = {
      {R"({"chunk":"C","x":[1,{"y":2}],"from":"P","t":"req"})", ChunkReq{"P", "C"}},
      {" {\"t\":\"req\",\"from\":\"P\",\"chunk\":\"C\"}\n", ChunkReq{"P", "C"}},
      {R"({"t":"resp","to":"P","chunk":"C","ok":false})", ChunkResp{"P", "C", false, std::nullopt, std::nullopt}},
      {R"({"t":"resp","to":"P","chunk":"C","ok":true,"data_b64":"","err":null})", ChunkResp{"P", "C", true, "", std::nullopt}},
      {R"({"err":"e","ok":false,"chunk":"C","to":"P","t":"resp","data_b64":null})",
       ChunkResp{"P", "C", false, std::nullopt, "e"}},
  };
  for (const auto& c : cases) {
    auto r = wire_msg_from_json(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Each text breaks a rule of the reader: the tag, the required keys, the value types, a known key
// given twice, or the outer form. Unlike unknown keys, repeated known keys are an error even when
// both values agree.
TEST(WireMsgJson, UnreadableMessages) {
  const char* cases[] = {
      R"({"from":"P","chunk":"C"})",                                   // no tag
      R"({"t":"REQ","from":"P","chunk":"C"})",                         // unknown tag
      R"({"t":"req","t":"req","from":"P","chunk":"C"})",               // tag twice
      R"({"t":"req","from":"P","from":"Q","chunk":"C"})",              // known key twice
      R"({"t":"req","from":"P"})",                                     // missing chunk
      R"({"t":"req","from":1,"chunk":"C"})",                           // wrong type
      R"({"t":5,"from":"P","chunk":"C"})",
      R"({"t":"resp","to":"P","chunk":"C"})",                          // missing ok
      R"({"t":"resp","to":"P","chunk":"C","ok":"true"})",
      R"({"t":"resp","to":"P","chunk":"C","ok":true,"data_b64":5})",
      R"({"t":"resp","to":"P","chunk":"C","ok":false,"err":false})",
      R"({"t":"req","from":"P","chunk":"C"} x)",                       // trailing garbage
      R"(["req","P","C"])",
      "",
      "null",
  };
  for (const char* c : cases) EXPECT_FALSE(wire_msg_from_json(c)) << c;
}

TEST(NetworkEventJson, WrittenFormsAndRoundTrip) {
  const SearchEntry e{std::string(64, 'a'), "t", "m", 9};
  EXPECT_EQ(network_event_to_json(PeerJoined{"P"}), R"({"PeerJoined":{"peer_id":"P"}})");
  EXPECT_EQ(network_event_to_json(PeerLeft{"P"}), R"({"PeerLeft":{"peer_id":"P"}})");
  // The entry's own text comes from the function that the writer calls too, so this line checks
  // the wrapper around the entry and not the entry's form.
  EXPECT_EQ(network_event_to_json(FileShared{e}), R"({"FileShared":{"entry":)" + search_entry_to_json_compact(e) + "}}");
  for (const NetworkEvent& ev : {NetworkEvent(PeerJoined{"P"}), NetworkEvent(PeerLeft{"Q"}), NetworkEvent(FileShared{e})})
    EXPECT_EQ(network_event_from_json(network_event_to_json(ev)).value(), ev);
  // Unknown keys are accepted inside the variant's body, although the outer object may hold just
  // the one variant key.
  EXPECT_EQ(network_event_from_json(R"({"PeerJoined":{"x":1,"peer_id":"P"}})").value(), NetworkEvent(PeerJoined{"P"}));
}

// Variant names are matched with their case, the outer value must be an object with exactly one
// key, and the body must be an object with fields of the right type. A bad entry inside FileShared
// makes the whole event unreadable.
TEST(NetworkEventJson, UnreadableEvents) {
  const char* cases[] = {
      R"({"peerjoined":{"peer_id":"P"}})",
      R"({"PeerJoined":{"peer_id":"P"},"PeerLeft":{"peer_id":"P"}})",
      R"({"PeerJoined":{}})",
      R"({"PeerJoined":{"peer_id":"P","peer_id":"Q"}})",
      R"({"PeerJoined":{"peer_id":7}})",
      R"({"PeerJoined":"P"})",
      R"({"FileShared":{"entry":{"file_id":"a","title":"t","mime":"m"}}})",
      R"({"FileShared":{"entry":{"file_id":"a","title":"t","mime":"m","size":-1}}})",
      R"("PeerJoined")",
      R"({})",
      R"([{"PeerJoined":{"peer_id":"P"}}])",
  };
  for (const char* c : cases) EXPECT_FALSE(network_event_from_json(c)) << c;
}

TEST(StatsReportJson, KeysInOrder) {
  // The quota is 2^31, one more than a signed 32-bit integer holds, so a narrowing in the writer
  // would show up.
  EXPECT_EQ(stats_report_to_json(StatsReport{"P", 2147483648ull, 1999999, 4}),
            R"({"peer_id":"P","storage_quota_bytes":2147483648,"storage_used_bytes":1999999,"files_shared":4})");
}

// Lengths 0 to 6 run through each remainder modulo 3, and so through two, one and no padding
// characters. The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which covers both
// non-alphanumeric characters of the alphabet.
TEST(Base64, EncodesStandardPadded) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\xBF", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(libp2p::as_bytes(c.bytes)), c.text);
    EXPECT_EQ(libp2p::as_string(base64::decode(c.text).value()), c.bytes) << c.text;
  }
  // A whole chunk becomes 349,528 characters.
  EXPECT_EQ(base64::encode(libp2p::Bytes(262'144, 7)).size(), 349'528u);
}

// These texts must fail so that one byte string has one accepted encoding. In "Zh==", "h" is 33
// (100001): its low four bits belong to no byte and must be zero, as they are in "Zg==".
TEST(Base64, DecodingIsStrict) {
  const char* cases[] = {
      "Zg",        // unpadded
      "Zg=",       // short padding
      "Zg==Zg==",  // padding in the middle
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits with one pad
      "Zm9v\n",    // whitespace
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "====",
      "Z===",
      "Zm=v",
  };
  for (const char* c : cases) EXPECT_FALSE(base64::decode(c)) << c;
}
