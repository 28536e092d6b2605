#include "apps/desktop/native/shell/render_device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace vorsel::desktop::shell {
namespace {
namespace fs = std::filesystem;

TEST(RenderDevice, OnlyARenderNodeCountsAsAGpu) {
  const fs::path root = fs::temp_directory_path() / ("vorsel-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"render-node", {"card0", "renderD128"}, true},
      {"render-node-alone", {"renderD129"}, true},
      {"display-card-only", {"card0", "by-path"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    for (const auto& e : c.entries) std::ofstream(dir / e) << "";
    EXPECT_EQ(has_gpu_render_node(dir), c.gpu) << c.name;
  }
  EXPECT_FALSE(has_gpu_render_node(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorsel::desktop::shell
