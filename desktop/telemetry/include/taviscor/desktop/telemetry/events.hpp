#pragma once

// Usage telemetry events: the record, its payloads and its JSON form, and
// the times they carry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"

namespace taviscor::desktop::telemetry {

inline constexpr const char* kAppVersion = "0.1.2";
inline constexpr const char* kPlatform = "macos";

struct TelemetryEvent {
  std::string event_id;
  std::string occurred_at;
  std::string event_type;
  std::uint16_t event_version = 1;
  std::string app_version;
  std::string platform;
  std::optional<std::string> os_version;
  nlohmann::json payload = nlohmann::json::object();  // keys kept in ascending order
  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

struct PolicyInventoryPayload {
  std::uint32_t active_policy_count = 0;
  std::uint32_t blocked_apps_count = 0;
  std::uint32_t blocked_hosts_count = 0;
  std::uint32_t blocked_mcp_servers_count = 0;
  std::uint32_t blocked_mcp_tools_count = 0;
  std::uint32_t blocked_native_tools_count = 0;
};

// The initial setup carries the policy counts too: in its JSON form they
// stand beside its own two members.
struct InitialSetupPayload {
  std::string setup_source = "desktop_app";
  std::string registration_mode;
  PolicyInventoryPayload policies;
};

struct UsageStatsPayload {
  std::uint32_t window_seconds = 0;
  std::uint32_t app_open_count = 0;
  std::uint32_t monitoring_enabled_seconds = 0;
};

struct AiRequestSummaryPayload {
  std::uint32_t window_seconds = 0;
  std::uint32_t total_ai_request_count = 0;
  std::uint32_t blocked_ai_request_count = 0;
};

struct PerformanceSamplePayload {
  std::uint32_t sample_window_seconds = 0;
  std::uint32_t sample_count = 0;
  double avg_total_latency_ms = 0;
  double avg_detection_latency_ms = 0;
  double avg_model_latency_ms = 0;
};

nlohmann::json to_json(const InitialSetupPayload& payload);
nlohmann::json to_json(const UsageStatsPayload& payload);
nlohmann::json to_json(const AiRequestSummaryPayload& payload);
nlohmann::json to_json(const PerformanceSamplePayload& payload);
nlohmann::json to_json(const PolicyInventoryPayload& payload);

// An event of `event_type` with a fresh id, version 1, this application's
// version and platform, and no os version.
[[nodiscard]] TelemetryEvent make_event(platform::Env& env, std::string occurred_at, std::string event_type,
                                        nlohmann::json payload);
[[nodiscard]] TelemetryEvent initial_setup(platform::Env& env, std::string occurred_at,
                                           std::string app_version, std::string platform,
                                           std::optional<std::string> os_version,
                                           const InitialSetupPayload& payload);

// The eight keys in record order, "os_version" only when present.
nlohmann::ordered_json event_to_json(const TelemetryEvent& event);
// Reads a JSON array of events; extra keys are dropped, "os_version" may be
// null. The error names the record and the field, never a value.
[[nodiscard]] std::expected<std::vector<TelemetryEvent>, std::string> events_from_json(
    const nlohmann::json& array);

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_millis(platform::TimePoint t);
// Unix milliseconds of a text in that form; none for anything else.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// Unix milliseconds of the wall clock; 0 before 1970.
std::int64_t now_ms(platform::Env& env);

}  // namespace taviscor::desktop::telemetry
