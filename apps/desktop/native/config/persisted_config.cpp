/*
 * Holds the field rules that both configuration readers share, the reader for already parsed JSON,
 * and the two writers. A field's index in kFieldNames ties the parts together: field_index finds
 * it from a key, an array position is the same number, and decode_field switches on it. Decoders
 * return an error message, or nullopt when the value was stored; callers add a position or wrap
 * the message in a failed Result. The writers put out all six keys, so a written record can be
 * read back by either reader.
 */
#include "apps/desktop/native/config/persisted_config.hpp"

#include <charconv>
#include <limits>

#include "apps/desktop/native/config/config_fields.hpp"
#include "libp2p/core/debug_quote.hpp"

namespace vorsel::desktop {
namespace config_fields {
namespace {

std::string float_text(double v) {
  // Shortest digits that read back the same, never in exponent form, with a decimal point.
  char buf[400];
  // Fixed form can be long: the largest double has 309 digits before the point, which the buffer
  // still holds. A whole value such as 2 comes out without a point and gets ".0" below, so it is
  // not mistaken for an integer in a message.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(v);
  if (out.find('.') == std::string::npos && out.find("inf") == std::string::npos &&
      out.find("nan") == std::string::npos)
    out += ".0";
  return out;
}

std::optional<std::string> decode_string(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

// An unsigned integer of at most `max`, named `expected` ("u16", "u64") in messages.
std::optional<std::string> decode_unsigned(const nlohmann::json& v, std::uint64_t max,
                                           std::string_view expected, std::uint64_t& out) {
  // Must be tested first: is_number_integer() is also true for unsigned values, and reading a
  // large one as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max)
      return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    out = n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 as uint64 would be a huge number and be printed
    // as such. A signed value that is not negative, such as -0, is accepted.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    out = static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  // Floating-point numbers end here even when whole, so 1.0 is a type error and not 1.
  return invalid_type(v, expected);
}

}  // namespace

// Matches exactly, including case. The result indexes kFieldNames and the callers' seen arrays,
// and selects the case in decode_field, so these must keep the same order.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == key) return i;
  return std::nullopt;
}

// Describes the value that was found, with its content for scalars and only its kind for arrays
// and objects.
std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + libp2p::debug_quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + unexpected_text(value) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

// Stores one value in the field at index. Only that field can change, and it keeps its former
// value when a message is returned.
std::optional<std::string> decode_field(std::size_t index, const nlohmann::json& v,
                                        PersistedConfig& config) {
  std::uint64_t n = 0;
  switch (index) {
    case 0: return decode_string(v, config.data_dir);
    case 1:
      // The limit is the whole uint64 range, so only negative numbers can fail on range.
      if (auto e = decode_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", n)) return e;
      config.quota_bytes = n;
      return std::nullopt;
    case 2: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // Built apart and moved in at the end, so a bad element does not leave half a list in
      // config.
      std::vector<std::string> list;
      list.reserve(v.size());
      for (const auto& element : v) {
        if (auto e = decode_string(element, list.emplace_back())) return e;
      }
      config.bootstrap_addrs = std::move(list);
      return std::nullopt;
    }
    case 3:
      if (auto e = decode_unsigned(v, 65535, "u16", n)) return e;
      // The cast loses nothing, as decode_unsigned has already refused values above 65535.
      config.listen_port = static_cast<std::uint16_t>(n);
      return std::nullopt;
    case 4: return decode_string(v, config.privacy_mode);
    case 5:
      // Null means no port and is what the writers put out for one. Other wrong types get the u16
      // message, which does not mention null.
      if (v.is_null()) {
        config.tor_socks_port.reset();
        return std::nullopt;
      }
      if (auto e = decode_unsigned(v, 65535, "u16", n)) return e;
      config.tor_socks_port = static_cast<std::uint16_t>(n);
      return std::nullopt;
    // An index beyond the six fields is ignored, so a new field needs its own case here or its
    // value is silently dropped.
    default: return std::nullopt;
  }
}

}  // namespace config_fields

Result<PersistedConfig> persisted_config_from_json(const nlohmann::json& value) {
  using namespace config_fields;
  PersistedConfig config;
  if (value.is_object()) {
    std::array<bool, kFieldCount> seen{};
    // nlohmann::json iterates keys in sorted order, so with several bad fields the reported one is
    // the first by name, not by place in the text. All members are decoded before the check for
    // missing ones, so a wrong type is reported before an absent field.
    for (const auto& [key, member] : value.items()) {
      const auto index = field_index(key);
      if (!index) continue;
      if (auto e = decode_field(*index, member, config)) return fail(*e);
      seen[*index] = true;
    }
    for (std::size_t i = 0; i < kRequiredCount; ++i)
      if (!seen[i]) return fail(missing_field(kFieldNames[i]));
    return config;
  }
  if (value.is_array()) {
    // Here the length is checked before any value is decoded; persisted_config_from_text does it
    // the other way round, so a short array with a wrong type gives different messages.
    if (value.size() < kRequiredCount) return fail(invalid_length(value.size(), struct_with_6_elements()));
    for (std::size_t i = 0; i < value.size() && i < kFieldCount; ++i)
      if (auto e = decode_field(i, value[i], config)) return fail(*e);
    // Comes after the first six values were decoded, so a bad one among them is reported rather
    // than the surplus.
    if (value.size() > kFieldCount) return fail(invalid_length(value.size(), "fewer elements in array"));
    return config;
  }
  return fail(invalid_type(value, kStructName));
}

nlohmann::ordered_json persisted_config_to_json(const PersistedConfig& config) {
  // The ordered variant keeps insertion order, so the order of the assignments below is the order
  // of the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["data_dir"] = config.data_dir;
  out["quota_bytes"] = config.quota_bytes;
  out["bootstrap_addrs"] = config.bootstrap_addrs;
  out["listen_port"] = config.listen_port;
  out["privacy_mode"] = config.privacy_mode;
  if (config.tor_socks_port)
    out["tor_socks_port"] = *config.tor_socks_port;
  else
    out["tor_socks_port"] = nullptr;
  return out;
}

std::string persisted_config_to_pretty(const PersistedConfig& config) {
  // The writer's escaping keeps non-ASCII text as UTF-8; text that is not UTF-8 cannot come
  // from either reader, but is replaced rather than thrown on.
  const auto str = [](const std::string& s) {
    // Indent -1 gives a single line, and false keeps non-ASCII characters unescaped.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\n";
  out += "  \"data_dir\": " + str(config.data_dir) + ",\n";
  out += "  \"quota_bytes\": " + std::to_string(config.quota_bytes) + ",\n";
  // An empty list stays on one line; the loop form would put the brackets on separate lines.
  if (config.bootstrap_addrs.empty()) {
    out += "  \"bootstrap_addrs\": [],\n";
  } else {
    out += "  \"bootstrap_addrs\": [\n";
    for (std::size_t i = 0; i < config.bootstrap_addrs.size(); ++i) {
      out += "    " + str(config.bootstrap_addrs[i]);
      out += i + 1 < config.bootstrap_addrs.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  out += "  \"listen_port\": " + std::to_string(config.listen_port) + ",\n";
  out += "  \"privacy_mode\": " + str(config.privacy_mode) + ",\n";
  // The key is written even without a port, as null, and being the last one it has no comma.
  out += "  \"tor_socks_port\": " +
         (config.tor_socks_port ? std::to_string(*config.tor_socks_port) : std::string("null")) + "\n";
  out += "}";
  return out;
}

}  // namespace vorsel::desktop
