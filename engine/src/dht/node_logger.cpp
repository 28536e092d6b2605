/*
 * Sets up a stdout logger at most once per process and hands it to the log layer as a callback,
 * with the level read from the environment.
 */
#include "engine/src/dht/node_logger.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "engine/src/dht/env_text.hpp"

namespace vorsel {

std::optional<log::Level> parse_log_level(std::string_view text) {
  std::string t(text);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "error") return log::Level::error;
  if (t == "warn" || t == "warning") return log::Level::warn;
  if (t == "info") return log::Level::info;
  if (t == "debug" || t == "trace") return log::Level::debug;
  return std::nullopt;
}

void install_node_logger_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (log::installed()) return;
    log::Level level = log::Level::info;
    // An unset variable or a text that names no level leaves info in place.
    if (auto v = env_text("VORSEL_LOG"))
      if (auto l = parse_log_level(*v)) level = *l;
    auto logger = std::make_shared<spdlog::logger>("vorsel", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // spdlog loggers start at info and would discard debug messages, so the threshold is left to
    // the level given to log::install.
    logger->set_level(spdlog::level::debug);
    log::install(
        [logger](log::Level l, std::string_view target, std::string_view message) {
          spdlog::level::level_enum sl = spdlog::level::info;
          switch (l) {
            case log::Level::error: sl = spdlog::level::err; break;
            case log::Level::warn: sl = spdlog::level::warn; break;
            case log::Level::info: sl = spdlog::level::info; break;
            case log::Level::debug: sl = spdlog::level::debug; break;
          }
          // The message is an argument, not the format string, so braces in it print as they are.
          logger->log(sl, "{}: {}", target, message);
        },
        level);
  });
}

}  // namespace vorsel
