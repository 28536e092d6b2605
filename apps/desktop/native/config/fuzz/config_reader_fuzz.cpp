// config.json is read back from disk, where anything may have been written to it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/desktop/native/config/config_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vorsel::desktop::persisted_config_from_text(text);
  if (config) {
    // What reads must write and read back the same.
    auto again = vorsel::desktop::persisted_config_from_text(vorsel::desktop::persisted_config_to_pretty(*config));
    if (!again || !(*again == *config)) __builtin_trap();
  }
  return 0;
}
