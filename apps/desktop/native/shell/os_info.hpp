#pragma once
// The host facts the operating-system plugin places in the page before its script runs.

#include <nlohmann/json.hpp>
#include <string>

namespace vorsel::desktop::shell {

struct OsFacts {
  std::string platform = "linux";
  std::string arch;
  std::string family = "unix";
  std::string version;
  std::string type = "linux";
  std::string locale;  // BCP 47, empty when unknown
  std::string exe_extension;
  std::string eol = "\n";
};

OsFacts current_os_facts();
nlohmann::json to_json(const OsFacts& facts);

}  // namespace vorsel::desktop::shell
