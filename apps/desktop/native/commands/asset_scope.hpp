#pragma once
// The folder the local-file scheme may serve from: empty until the engine runs, then its
// "downloads" folder for the rest of the process. Read by the scheme on every request.

#include <filesystem>
#include <mutex>
#include <optional>

namespace vorsel::desktop {

class AssetScope {
 public:
  void set(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mutex_);
    return folder_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace vorsel::desktop
