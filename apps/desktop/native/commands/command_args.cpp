/*
 * Turns one entry of a command's JSON arguments into a typed value, or into an error that names
 * both the key and the command. The readers share one lookup, so arguments that are not a JSON
 * object fail, or count as absent, just like an object without the key.
 */
#include "apps/desktop/native/commands/command_args.hpp"

#include "apps/desktop/native/config/config_fields.hpp"

namespace vorsel::desktop {
namespace {

std::unexpected<Error> argument_error(std::string_view command, std::string_view key, std::string_view message) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
              std::string(message));
}

// A key that is present with JSON null gives a pointer to that null, not nullptr. The pointer aims
// into `args` and is valid only while `args` lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::unexpected<Error> missing(std::string_view command, std::string_view key) {
  return argument_error(command, key,
                        "command " + std::string(command) + " missing required key " + std::string(key));
}

}  // namespace

Result<std::string> arg_string(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return missing(command, key);
  if (!v->is_string()) return argument_error(command, key, config_fields::invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> arg_optional_string(const nlohmann::json& args, std::string_view command,
                                                       std::string_view key) {
  const nlohmann::json* v = member(args, key);
  // Only absence and null mean "none"; a present value of another type, such as 5, is still an
  // error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return argument_error(command, key, config_fields::invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<PersistedConfig> arg_config(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return missing(command, key);
  auto config = persisted_config_from_json(*v);
  // The parser's message is kept as the tail of the argument error.
  if (!config) return argument_error(command, key, config.error().message());
  return config;
}

}  // namespace vorsel::desktop
