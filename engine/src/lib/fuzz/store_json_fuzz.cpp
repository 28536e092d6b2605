// JSON and Base64 that peers send (gossip payloads, manifest and keyword records): the
// readers must refuse or accept without crashing, and whatever they accept must survive a
// write and a second read unchanged. The first byte chooses the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/manifest_trust.hpp"
#include "engine/src/lib/wire_messages.hpp"
#include "libp2p/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto msg = vorsel::wire_msg_from_json(text);
      if (!msg) return 0;
      auto again = vorsel::wire_msg_from_json(vorsel::wire_msg_to_json(*msg));
      FUZZ_CHECK(again && *again == *msg);
      break;
    }
    case 1: {
      auto ev = vorsel::network_event_from_json(text);
      if (!ev) return 0;
      auto again = vorsel::network_event_from_json(vorsel::network_event_to_json(*ev));
      FUZZ_CHECK(again && *again == *ev);
      break;
    }
    case 2: {
      auto m = vorsel::manifest_from_json(text);
      if (!m) return 0;
      auto compact = vorsel::manifest_from_json(vorsel::manifest_to_json_compact(*m));
      auto pretty = vorsel::manifest_from_json(vorsel::manifest_to_json_pretty(*m));
      FUZZ_CHECK(compact && *compact == *m);
      FUZZ_CHECK(pretty && *pretty == *m);
      (void)vorsel::check_manifest_shape(*m, m->file_id);
      break;
    }
    case 3: {
      auto list = vorsel::search_entries_from_json(text);
      if (!list) return 0;
      auto again = vorsel::search_entries_from_json(vorsel::search_entries_to_json_pretty(*list));
      FUZZ_CHECK(again && *again == *list);
      break;
    }
    case 4: {
      auto bytes = vorsel::base64::decode(text);
      if (!bytes) return 0;
      FUZZ_CHECK(vorsel::base64::encode(*bytes) == text);  // one accepted text per byte string
      break;
    }
  }
  return 0;
}
