#pragma once
// Whether the machine has a GPU the web view can draw with. Without one, WebKit's GL
// compositor runs on a software rasteriser, where a full-window layer with a backdrop blur
// and running animations (the page's loader) takes seconds per frame and the window stops
// updating; drawing without the compositor keeps it painting at full rate.

#include <filesystem>

namespace vorsel::desktop::shell {

inline constexpr const char* kDriDevicesDir = "/dev/dri";

// True when `dri_dir` holds a render node ("renderD128" and the like).
bool has_gpu_render_node(const std::filesystem::path& dri_dir = kDriDevicesDir);

}  // namespace vorsel::desktop::shell
