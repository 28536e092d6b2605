// The atomic writer's temporary names: only the exact form it writes names a temporary, so
// the start-up clean-up never takes a user's file.

#include "engine/src/lib/store_temp_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vorsel {
namespace {

TEST(AtomicTempName, OnlyTheWritersOwnFormNamesAnOwner) {
  EXPECT_EQ(atomic_temp_owner(atomic_temp_name(::getpid(), 7)), ::getpid());
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {".w123-4.tmp", 123},
      {".w2147483647-18446744073709551615.tmp", 2147483647},
      {".w123-0.tmp", 123},
      {".w0-4.tmp", std::nullopt},             // no process 0
      {".w0123-4.tmp", std::nullopt},          // leading zeros are never written
      {".w123-04.tmp", std::nullopt},
      {".w2147483648-1.tmp", std::nullopt},    // beyond any pid
      {".w123-18446744073709551616.tmp", std::nullopt},
      {".w+123-4.tmp", std::nullopt},
      {".w123-4-5.tmp", std::nullopt},
      {".w12a-4.tmp", std::nullopt},
      {".w-4.tmp", std::nullopt},
      {".w123-.tmp", std::nullopt},
      {".w123.tmp", std::nullopt},
      {"w123-4.tmp", std::nullopt},
      {".W123-4.tmp", std::nullopt},
      {".w123-4.tmp.part", std::nullopt},
      {".w123-4.TMP", std::nullopt},
      {"holiday.tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_owner(c.name), c.owner) << c.name;
}

}  // namespace
}  // namespace vorsel
