/*
 * Checks escape() against exact outputs: control characters and backslashes become visible
 * escapes, UTF-8 letters pass through, and input longer than kMaxPeerTextBytes is cut and ends
 * with an ellipsis and the full byte count.
 */
#include "engine/src/lib/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::log {
namespace {

const std::string kEllipsis = "\xe2\x80\xa6";

TEST(LogEscape, PeerTextIsEscapedAndBounded) {
  const std::string at_bound(kMaxPeerTextBytes, 'a');
  const std::string long_text(307'200, 'e');
  // A two-byte character across the cut is left out whole.
  const std::string straddling = std::string(kMaxPeerTextBytes - 1, 'x') + "\xc3\xa9" + "tail";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"line\nnext\t\x1b[31m\\", "line\\nnext\\t\\x1b[31m\\\\"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {at_bound, at_bound},
      {long_text, std::string(kMaxPeerTextBytes, 'e') + kEllipsis + "(307200 bytes)"},
      {straddling, std::string(kMaxPeerTextBytes - 1, 'x') + kEllipsis + "(" + std::to_string(straddling.size()) + " bytes)"},
      {std::string(300, '\n'), [] {
         std::string s;
         // The bound counts input bytes, not output: the newlines kept number kMaxPeerTextBytes,
         // though each is written as two characters.
         for (std::size_t i = 0; i < kMaxPeerTextBytes; ++i) s += "\\n";
         return s + "\xe2\x80\xa6(300 bytes)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace vorsel::log
