/*
 * Gathers facts about the host from uname, the os-release file and the process locale, and turns
 * them into JSON. current_os_facts starts from the struct's defaults and overwrites what it can
 * find out, so a source that fails leaves a default or an earlier value rather than an error.
 */
#include "apps/desktop/native/shell/os_info.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <fstream>

namespace vorsel::desktop::shell {
namespace {

std::string os_release_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=". The quotes are optional in this file, so both
    // VERSION_ID="12" and VERSION_ID=12 give 12.
    std::string v = line.substr(11);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

// "en_GB.UTF-8" -> "en-GB"; "C" and "POSIX" name no language.
std::string bcp47(std::string posix) {
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return {};
  for (auto& c : posix)
    if (c == '_') c = '-';
  return posix;
}

}  // namespace

OsFacts current_os_facts() {
  OsFacts f;
  utsname u{};
  if (uname(&u) == 0) {
    f.arch = u.machine;
    f.version = u.release;
  }
  // The distribution's version replaces the kernel release, which stays only when the file yields
  // none.
  if (auto v = os_release_version(); !v.empty()) f.version = v;
  // A null second argument asks for the locale without changing it. Until the program has called
  // setlocale this is "C", which bcp47 turns into an empty string.
  if (const char* l = std::setlocale(LC_MESSAGES, nullptr)) f.locale = bcp47(l);
  return f;
}

nlohmann::json to_json(const OsFacts& f) {
  nlohmann::json j = {
      {"platform", f.platform}, {"arch", f.arch},   {"family", f.family},
      {"version", f.version},   {"type", f.type},   {"exe_extension", f.exe_extension},
      {"eol", f.eol},
  };
  j["locale"] = f.locale.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.locale);
  return j;
}

}  // namespace vorsel::desktop::shell
