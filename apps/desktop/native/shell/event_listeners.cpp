/*
 * Keeps the table of page listeners and turns a native event into scripts that call the page's
 * __deliver. One mutex guards the table, the id counter and the generation, so calls may come from
 * several threads.
 */
#include "apps/desktop/native/shell/event_listeners.hpp"

#include <algorithm>

namespace vorsel::desktop::shell {

// ASCII only: no raw U+2028, and invalid UTF-8 from a peer becomes U+FFFD, not an exception.
std::string to_script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
std::string to_script_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t EventListeners::listen(std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), handler});
  return id;
}

bool EventListeners::unlisten(std::string_view event, std::uint32_t listener) {
  std::lock_guard lock(mutex_);
  const auto before = listeners_.size();
  // Both the id and the event name must match; otherwise nothing is removed and the result is
  // false.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == listener && l.event == event; });
  return listeners_.size() != before;
}

// The id counter is not reset, so an id kept from the old page does not hit a listener of the new
// one.
void EventListeners::new_page() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
  ++generation_;
}

std::uint64_t EventListeners::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void EventListeners::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::vector<std::pair<std::string, std::uint64_t>> scripts;
  {
    // The handler and the generation are read under one lock, so a script carries the generation
    // its listener belongs to.
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      nlohmann::ordered_json message;
      message["event"] = l.event;
      message["id"] = l.id;
      message["payload"] = payload;
      scripts.emplace_back("window.__VORSEL__.__deliver(" + std::to_string(l.handler) + ", " +
                               to_script_json(message) + ");",
                           generation_);
    }
  }
  // Posted after the lock is released, so post_ may call back into this object without deadlock.
  for (auto& [script, generation] : scripts) post_(std::move(script), generation);
}

}  // namespace vorsel::desktop::shell
