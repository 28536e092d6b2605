#pragma once
// One command's answer: a JSON value on success (null for commands that return nothing), or
// the error text that the page receives as the rejection of its call.

#include <string>

#include <nlohmann/json.hpp>

namespace vorsel::desktop {

// Replies keep their keys in the order they were built (ordered_json), as the page reads them.
struct CommandReply {
  bool ok = true;
  nlohmann::ordered_json value;
  std::string error;

  static CommandReply success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
  static CommandReply failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

}  // namespace vorsel::desktop
