#pragma once
// Where the commands' events go: "engine:log" (payload: the line as a JSON string) and
// "upload:progress" (payload: {id, phase, current, total, progress}).

#include <string_view>

#include <nlohmann/json.hpp>

namespace vorsel::desktop {

inline constexpr std::string_view kEventEngineLog = "engine:log";
inline constexpr std::string_view kEventUploadProgress = "upload:progress";

// emit may be called from any thread and must never block (it runs with the engine mutex
// held). Its failures are the sink's own: the commands ignore them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

}  // namespace vorsel::desktop
