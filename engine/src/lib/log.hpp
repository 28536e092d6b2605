#pragma once
// Logging facade: one target per module ("vorsel_engine::dht", ...), levels error..debug.
// The process installs one sink; the node installs its own (stdout, level from the
// environment) only when none is installed yet, which in the desktop program is never.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vorsel::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the process logger; returns false (and changes nothing) if one is installed.
bool install(Sink sink, Level max_level);
bool installed();
// Drops the installed logger; for tests only.
void reset_for_tests();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::debug, target, m); }

// Peer-supplied text in a log line: control characters escaped (\n, \t, \x1b, ...), and
// bounded: past kMaxPeerTextBytes the text is cut (never inside a UTF-8 sequence) and ends
// in "…(N bytes)", N being its whole length, so a peer cannot make one line huge.
inline constexpr std::size_t kMaxPeerTextBytes = 256;
std::string escape(std::string_view untrusted);

inline constexpr std::string_view kDht = "vorsel_engine::dht";
inline constexpr std::string_view kTor = "vorsel_engine::tor_transport";
inline constexpr std::string_view kEngine = "vorsel_engine::engine_api";
inline constexpr std::string_view kStreaming = "vorsel_engine::streaming";

}  // namespace vorsel::log
