#pragma once
// The event plugin's native registry: which page callbacks listen to which event. A page
// load starts a new generation, so events queued for the old page never reach the new one.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorsel::desktop::shell {

class EventListeners {
 public:
  // Receives a script to evaluate in the page for `generation`; must not block.
  using Post = std::function<void(std::string script, std::uint64_t generation)>;

  explicit EventListeners(Post post) : post_(std::move(post)) {}

  std::uint32_t listen(std::string event, std::uint64_t handler);
  bool unlisten(std::string_view event, std::uint32_t listener);
  // A new page: forgets every listener.
  void new_page();
  std::uint64_t generation() const;

  // From any thread: one delivery script per listener of `event`.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
  std::uint64_t generation_ = 1;
  Post post_;
};

// JSON text safe to embed in a script, whatever bytes the value's strings hold.
std::string to_script_json(const nlohmann::json& value);
std::string to_script_json(const nlohmann::ordered_json& value);

}  // namespace vorsel::desktop::shell
