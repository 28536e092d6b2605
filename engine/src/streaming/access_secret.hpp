#pragma once
// The secret every address of the server carries, except "/health": other programs and web
// pages on this machine can reach 127.0.0.1, but they cannot learn it. It is a path
// segment, "/s/<secret>/stream/<id>": the addresses keep ending in the route the page asks
// for, and a request without it is told apart from a route before anything is parsed.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::streaming {

// 32 lower-case hex characters from the system's random source, the same for the whole
// process.
const std::string& process_access_secret();

// Whether `given` is `secret`, in time that does not depend on where they differ.
bool secret_matches(std::string_view given, std::string_view secret);

// "/s/<secret>"
std::string secret_prefix(std::string_view secret);

// "http://127.0.0.1:<port>/s/<secret>/stream/<file_id>", with the process secret.
std::string stream_url(std::uint16_t port, std::string_view file_id);

}  // namespace vorsel::streaming
