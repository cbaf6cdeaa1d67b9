#pragma once

// What the telemetry client's parts share: the record field reader, the
// service's reply and error forms, and the private JSON files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_post.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/desktop/telemetry/queue.hpp"
#include "taviscor/desktop/telemetry/transport.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;

// The error text of a file operation.
[[nodiscard]] std::string io_text(const platform::EnvError& error);

[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& doc);
[[nodiscard]] std::string dump_pretty(const nlohmann::ordered_json& doc);

// A JSON integer as an unsigned or a signed 64-bit value; none when it does not fit.
inline std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}
inline std::optional<std::int64_t> as_signed(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Field readers: each names the record and the field, never the value.
struct FieldReader {
  const json& object;
  std::string_view record;

  std::expected<const json*, std::string> required(const char* key) const {
    auto found = object.find(key);
    if (found == object.end()) return std::unexpected(std::string(record) + ": missing field `" + key + "`");
    return &*found;
  }
  std::string invalid(const char* key, const char* expected) const {
    return std::string(record) + ": invalid type for field `" + key + "`, expected " + expected;
  }
  std::expected<std::string, std::string> text(const char* key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid(key, "a string"));
    return (*value)->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return std::unexpected(invalid(key, "a string"));
    return std::optional<std::string>(found->get<std::string>());
  }
  std::expected<std::uint64_t, std::string> unsigned_number(const char* key, std::uint64_t max) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto number = as_unsigned(**value);
    if (!number || *number > max) return std::unexpected(invalid(key, "an unsigned integer in range"));
    return *number;
  }
  std::expected<std::int64_t, std::string> signed_number(const char* key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto number = as_signed(**value);
    if (!number) return std::unexpected(invalid(key, "a 64-bit integer"));
    return *number;
  }
};

[[nodiscard]] TelemetryTransportError network_unavailable();
[[nodiscard]] TelemetryTransportError invalid_response();
// A reply outside 2xx, with the service's code and reason when its body
// carries them.
[[nodiscard]] TelemetryTransportError worker_rejected(const HttpReply& reply);
// The reply's body when it is a whole JSON object.
[[nodiscard]] std::optional<nlohmann::json> parse_reply_object(const HttpReply& reply);

// A JSON file of the client: none when it does not exist; the error texts
// start with the prefixes given.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> load_json_file(
    platform::Env& env, const std::filesystem::path& path, const std::string& read_prefix,
    const std::string& parse_prefix);

// Replaces `path` whole with `text` (mode 0600), making its folder first.
[[nodiscard]] std::expected<void, std::string> save_private_file(platform::Env& env,
                                                                 const std::filesystem::path& path,
                                                                 const std::string& text,
                                                                 const std::string& dir_prefix,
                                                                 const std::string& write_prefix);

// The errors of the queue and of the initial-setup send.
[[nodiscard]] InitialSetupTelemetryError store_unavailable();
[[nodiscard]] InitialSetupTelemetryError send_failed(TelemetryTransportError error);

}  // namespace taviscor::desktop::telemetry
