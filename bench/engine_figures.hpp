#pragma once
// The engine's figures, one function each; each prints and returns 0, or 1 when it could
// not measure.

#include <cstddef>
#include <filesystem>

namespace vorsel::bench {

int share_figures(std::size_t mib);
// `file` (of `mib` MiB) shared by `providers` engines, downloaded by one more.
int download_figures(const std::filesystem::path& file, std::size_t mib, int providers);
// A search of `tokens` tokens, each with its keyword record, in a network of `nodes`.
int search_figures(int nodes, int tokens, int rounds);

}  // namespace vorsel::bench
