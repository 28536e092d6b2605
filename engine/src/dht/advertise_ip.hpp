#pragma once
// The address text a normal-mode node advertises as its external address.

#include <string>

namespace vorsel {

// ADVERTISE_IP when set and not blank (returned exactly as set, unchecked); else the first
// IPv4 address of a non-loopback interface in the system's listing order; else "127.0.0.1".
std::string pick_advertise_ip();

}  // namespace vorsel
