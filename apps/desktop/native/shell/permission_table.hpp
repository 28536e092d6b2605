#pragma once
// The shell operations the window "main" may call, as data. The program's eleven commands
// stand outside this table. Every operation of the grant is listed, with how this shell
// answers it: served, or granted but not offered here (the page never calls those).
// The file-system plugin's operations are listed but refused: granting them would let any
// script in the page read the home folder and the identity key.

#include <optional>
#include <span>
#include <string_view>

namespace vorsel::desktop::shell {

enum class Access {
  served,       // granted and implemented
  unsupported,  // granted, answered "<name> not supported by this shell"
  refused,      // listed by the grant but withheld here; answered "<name> not allowed"
};

struct PermissionEntry {
  std::string_view operation;  // "plugin:<component>|<operation>"
  Access access;
};

std::span<const PermissionEntry> permission_table();

// Null for an operation not in the table (refused like `Access::refused`).
std::optional<Access> access_for(std::string_view operation);

inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace vorsel::desktop::shell
