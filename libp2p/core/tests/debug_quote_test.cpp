// The debug form of text, byte for byte as Rust's `{:?}` writes it.
#include <gtest/gtest.h>

#include "libp2p/core/debug_quote.hpp"

namespace libp2p {
namespace {

TEST(DebugQuoted, EscapesAsRustDebugDoes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\x1b[31m\x7f\x01", R"("\u{1b}[31m\u{7f}\u{1}")"},
      {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\""},  // ' and UTF-8 stay as they are
      {"next\xc2\x85line \xc2\xa0", "\"next\\u{85}line \xc2\xa0\""},  // C1 NEL escaped, NBSP kept
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace libp2p
