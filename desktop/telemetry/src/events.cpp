#include "taviscor/desktop/telemetry/events.hpp"

#include <algorithm>
#include <chrono>

#include "client_support.hpp"
#include "taviscor/common/utc_time.hpp"
#include "taviscor/platform/random.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::expected<TelemetryEvent, std::string> event_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("TelemetryEvent: expected an object"));
  const FieldReader read{value, "TelemetryEvent"};
  TelemetryEvent event;
  TRY_ASSIGN(event.event_id, read.text("event_id"));
  TRY_ASSIGN(event.occurred_at, read.text("occurred_at"));
  TRY_ASSIGN(event.event_type, read.text("event_type"));
  std::uint64_t version = 0;
  TRY_ASSIGN(version, read.unsigned_number("event_version", 0xFFFF));
  event.event_version = static_cast<std::uint16_t>(version);
  TRY_ASSIGN(event.app_version, read.text("app_version"));
  TRY_ASSIGN(event.platform, read.text("platform"));
  TRY_ASSIGN(event.os_version, read.optional_text("os_version"));
  const json* payload = nullptr;
  TRY_ASSIGN(payload, read.required("payload"));
  if (!payload->is_object()) return std::unexpected(read.invalid("payload", "an object"));
  event.payload = *payload;
  return event;
}

}  // namespace

json to_json(const InitialSetupPayload& p) {
  json out = to_json(p.policies);
  out["setup_source"] = p.setup_source;
  out["registration_mode"] = p.registration_mode;
  return out;
}
json to_json(const UsageStatsPayload& p) {
  return json{{"window_seconds", p.window_seconds},
              {"app_open_count", p.app_open_count},
              {"monitoring_enabled_seconds", p.monitoring_enabled_seconds}};
}
json to_json(const AiRequestSummaryPayload& p) {
  return json{{"window_seconds", p.window_seconds},
              {"total_ai_request_count", p.total_ai_request_count},
              {"blocked_ai_request_count", p.blocked_ai_request_count}};
}
json to_json(const PerformanceSamplePayload& p) {
  return json{{"sample_window_seconds", p.sample_window_seconds},
              {"sample_count", p.sample_count},
              {"avg_total_latency_ms", p.avg_total_latency_ms},
              {"avg_detection_latency_ms", p.avg_detection_latency_ms},
              {"avg_model_latency_ms", p.avg_model_latency_ms}};
}
json to_json(const PolicyInventoryPayload& p) {
  return json{{"active_policy_count", p.active_policy_count},
              {"blocked_apps_count", p.blocked_apps_count},
              {"blocked_hosts_count", p.blocked_hosts_count},
              {"blocked_mcp_servers_count", p.blocked_mcp_servers_count},
              {"blocked_mcp_tools_count", p.blocked_mcp_tools_count},
              {"blocked_native_tools_count", p.blocked_native_tools_count}};
}

TelemetryEvent make_event(platform::Env& env, std::string occurred_at, std::string event_type, json payload) {
  auto id = platform::new_uuid_v4(env);
  return TelemetryEvent{.event_id = id ? std::move(*id) : platform::new_uuid_v4(),
                        .occurred_at = std::move(occurred_at),
                        .event_type = std::move(event_type),
                        .event_version = 1,
                        .app_version = kAppVersion,
                        .platform = kPlatform,
                        .os_version = std::nullopt,
                        .payload = std::move(payload)};
}

TelemetryEvent initial_setup(platform::Env& env, std::string occurred_at, std::string app_version,
                             std::string platform, std::optional<std::string> os_version,
                             const InitialSetupPayload& payload) {
  TelemetryEvent event = make_event(env, std::move(occurred_at), "initial_setup", to_json(payload));
  event.app_version = std::move(app_version);
  event.platform = std::move(platform);
  event.os_version = std::move(os_version);
  return event;
}

ordered_json event_to_json(const TelemetryEvent& event) {
  ordered_json out;
  out["event_id"] = event.event_id;
  out["occurred_at"] = event.occurred_at;
  out["event_type"] = event.event_type;
  out["event_version"] = event.event_version;
  out["app_version"] = event.app_version;
  out["platform"] = event.platform;
  if (event.os_version) out["os_version"] = *event.os_version;
  // The payload is held with its keys in ascending order.
  out["payload"] = ordered_json::parse(event.payload.dump());
  return out;
}

std::expected<std::vector<TelemetryEvent>, std::string> events_from_json(const json& array) {
  if (!array.is_array()) return std::unexpected(std::string("expected an array of TelemetryEvent"));
  std::vector<TelemetryEvent> events;
  events.reserve(array.size());
  for (const json& item : array) {
    auto event = event_from_json(item);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

std::string rfc3339_millis(platform::TimePoint t) { return common::rfc3339_utc_millis(t); }

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SS" then an optional fraction, then "Z".
  if (text.size() < 20) return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction_ms = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int scale = 100;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction_ms += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  const auto since_epoch = sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s);
  return duration_cast<milliseconds>(since_epoch).count() + fraction_ms;
}

std::int64_t now_ms(platform::Env& env) {
  return std::max<std::int64_t>(0, platform::unix_millis(env.wall_clock().now()));
}

}  // namespace taviscor::desktop::telemetry
