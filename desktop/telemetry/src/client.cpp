#include "taviscor/desktop/telemetry/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "taviscor/common/sha256.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/utc_time.hpp"
#include "taviscor/platform/random.hpp"
#include "http_post.hpp"

namespace taviscor::desktop::telemetry {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int kFileMode = 0600;

std::string io_text(const platform::EnvError& error) {
  return error.detail.empty() ? platform::errno_text(error.code) : error.detail;
}

std::string dump_compact(const ordered_json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// The parser's position only: a reply or file may hold a device token.
std::string parse_error_text(const common::JsonError& error) { return error.message; }

std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}
std::optional<std::int64_t> as_signed(const json& value) {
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

#define TRY_ASSIGN(target, expr)                                 \
  do {                                                           \
    auto try_value_ = (expr);                                    \
    if (!try_value_) return std::unexpected(try_value_.error()); \
    target = std::move(*try_value_);                             \
  } while (false)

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

TelemetryTransportError network_unavailable() { return {}; }
TelemetryTransportError invalid_response() {
  return {.kind = TelemetryTransportError::Kind::InvalidResponse};
}

TelemetryTransportError worker_rejected(const HttpReply& reply) {
  TelemetryTransportError error{.kind = TelemetryTransportError::Kind::WorkerRejected,
                                .status = static_cast<std::uint16_t>(reply.status)};
  if (!reply.body_complete) return error;
  auto parsed = common::parse_strict_json(reply.body, {.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return error;
  const FieldReader read{*parsed, "TelemetryWorkerErrorBody"};
  auto code = read.optional_text("code");
  auto reason = read.optional_text("reason");
  if (!code || !reason) return error;
  error.code = std::move(*code);
  error.reason = std::move(*reason);
  return error;
}

std::optional<json> parse_reply_object(const HttpReply& reply) {
  if (!reply.body_complete) return std::nullopt;
  auto parsed = common::parse_strict_json(reply.body, {.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string optional_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + json(*text).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

std::expected<std::optional<json>, std::string> load_json_file(platform::Env& env, const fs::path& path,
                                                               const std::string& read_prefix,
                                                               const std::string& parse_prefix) {
  if (!env.exists(path)) return std::optional<json>();
  auto text = env.read_file(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<json>();
    return std::unexpected(read_prefix + io_text(text.error()));
  }
  auto parsed = common::parse_strict_json(*text);
  if (!parsed) return std::unexpected(parse_prefix + parse_error_text(parsed.error()));
  return std::optional<json>(std::move(*parsed));
}

std::expected<void, std::string> save_private_file(platform::Env& env, const fs::path& path,
                                                   const std::string& text, const std::string& dir_prefix,
                                                   const std::string& write_prefix) {
  if (path.has_parent_path()) {
    if (auto made = env.make_dirs(path.parent_path()); !made)
      return std::unexpected(dir_prefix + io_text(made.error()));
  }
  if (auto written = env.write_file_atomic(path, text, kFileMode); !written) {
    return std::unexpected(write_prefix + io_text(written.error()));
  }
  return {};
}

}  // namespace

// ---- Events ----

json to_json(const InitialSetupPayload& p) {
  return json{{"setup_source", p.setup_source},
              {"registration_mode", p.registration_mode},
              {"active_policy_count", p.active_policy_count},
              {"blocked_apps_count", p.blocked_apps_count},
              {"blocked_hosts_count", p.blocked_hosts_count},
              {"blocked_mcp_servers_count", p.blocked_mcp_servers_count},
              {"blocked_mcp_tools_count", p.blocked_mcp_tools_count},
              {"blocked_native_tools_count", p.blocked_native_tools_count}};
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

// ---- Transport ----

std::string telemetry_service_base(bool production) {
  return production ? "https://telemetry.taviscor.com" : "http://127.0.0.1:8787";
}
std::string telemetry_ingest_url(bool production) {
  return telemetry_service_base(production) + "/telemetry";
}
std::string telemetry_register_url(bool production) {
  return telemetry_service_base(production) + "/register";
}

std::string TelemetryTransportError::diagnostic() const {
  switch (kind) {
    case Kind::NetworkUnavailable:
      return "NetworkUnavailable";
    case Kind::InvalidResponse:
      return "InvalidResponse";
    case Kind::WorkerRejected:
      break;
  }
  return "WorkerRejected { status: " + std::to_string(status) + ", code: " + optional_debug(code) +
         ", reason: " + optional_debug(reason) + " }";
}

bool TelemetryTransportError::retryable() const {
  return kind == Kind::NetworkUnavailable ||
         (kind == Kind::WorkerRejected && (status >= 500 || status == 429));
}

bool TelemetryTransportError::expired_token() const {
  return kind == Kind::WorkerRejected && status == 401 && reason == "device_token.expired";
}

std::string_view skip_reason_name(TelemetrySkipReason reason) {
  switch (reason) {
    case TelemetrySkipReason::Disabled:
      return "Disabled";
    case TelemetrySkipReason::MissingDeviceToken:
      return "MissingDeviceToken";
    case TelemetrySkipReason::EmptyBatch:
      return "EmptyBatch";
  }
  return "Disabled";
}

std::expected<TelemetryBatchAck, TelemetryTransportError> HttpTelemetryTransport::send_batch(
    const std::string& device_token, const std::vector<TelemetryEvent>& events) {
  ordered_json body;
  body["events"] = ordered_json::array();
  for (const auto& event : events) body["events"].push_back(event_to_json(event));
  auto reply = post_json(url_, device_token, dump_compact(body), limits_);
  if (!reply) return std::unexpected(network_unavailable());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(worker_rejected(*reply));
  auto object = parse_reply_object(*reply);
  if (!object) return std::unexpected(invalid_response());
  const FieldReader read{*object, "TelemetryBatchAck"};
  auto accepted = read.unsigned_number("accepted", 0xFFFFFFFFu);
  auto rejected = read.unsigned_number("rejected", 0xFFFFFFFFu);
  if (!accepted || !rejected) return std::unexpected(invalid_response());
  return TelemetryBatchAck{static_cast<std::uint32_t>(*accepted), static_cast<std::uint32_t>(*rejected)};
}

std::expected<TelemetrySendOutcome, TelemetryTransportError> DesktopTelemetryClient::send_batch(
    const std::vector<TelemetryEvent>& events, const std::optional<std::string>& device_token) {
  if (disabled_) return TelemetrySkipReason::Disabled;
  if (events.empty()) return TelemetrySkipReason::EmptyBatch;
  const std::string token = device_token ? common::trim(*device_token) : std::string();
  if (token.empty()) return TelemetrySkipReason::MissingDeviceToken;
  auto ack = transport_->send_batch(token, events);
  if (!ack) return std::unexpected(ack.error());
  return *ack;
}

std::string InitialSetupTelemetryError::diagnostic() const {
  if (kind == Kind::StoreUnavailable) return "StoreUnavailable";
  return "SendFailed(" + transport.diagnostic() + ")";
}

// ---- Queue ----

std::int64_t retry_delay_ms(std::uint32_t attempt_count) {
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt_count, 1) - 1, 5);
  return 60'000LL << exponent;
}

std::expected<std::vector<QueuedTelemetryBatch>, std::string> FileTelemetryQueueStore::load_batches() {
  auto doc =
      load_json_file(env_, path_, "failed to read telemetry queue: ", "failed to parse telemetry queue: ");
  if (!doc) return std::unexpected(doc.error());
  std::vector<QueuedTelemetryBatch> batches;
  if (!*doc) return batches;
  const json& array = **doc;
  const std::string parse_prefix = "failed to parse telemetry queue: ";
  if (!array.is_array()) return std::unexpected(parse_prefix + "expected an array of QueuedTelemetryBatch");
  for (const json& item : array) {
    if (!item.is_object()) return std::unexpected(parse_prefix + "QueuedTelemetryBatch: expected an object");
    const FieldReader read{item, "QueuedTelemetryBatch"};
    QueuedTelemetryBatch batch;
    auto events = read.required("events");
    if (!events) return std::unexpected(parse_prefix + events.error());
    auto parsed_events = events_from_json(**events);
    if (!parsed_events) return std::unexpected(parse_prefix + parsed_events.error());
    batch.events = std::move(*parsed_events);
    auto queued = read.signed_number("queued_at_ms");
    auto next = read.signed_number("next_attempt_at_ms");
    auto attempts = read.unsigned_number("attempt_count", 0xFFFFFFFFu);
    if (!queued) return std::unexpected(parse_prefix + queued.error());
    if (!next) return std::unexpected(parse_prefix + next.error());
    if (!attempts) return std::unexpected(parse_prefix + attempts.error());
    batch.queued_at_ms = *queued;
    batch.next_attempt_at_ms = *next;
    batch.attempt_count = static_cast<std::uint32_t>(*attempts);
    batches.push_back(std::move(batch));
  }
  return batches;
}

std::expected<void, std::string> FileTelemetryQueueStore::save_batches(
    const std::vector<QueuedTelemetryBatch>& batches) {
  ordered_json array = ordered_json::array();
  for (const auto& batch : batches) {
    ordered_json item;
    item["events"] = ordered_json::array();
    for (const auto& event : batch.events) item["events"].push_back(event_to_json(event));
    item["queued_at_ms"] = batch.queued_at_ms;
    item["next_attempt_at_ms"] = batch.next_attempt_at_ms;
    item["attempt_count"] = batch.attempt_count;
    array.push_back(std::move(item));
  }
  return save_private_file(env_, path_, dump_pretty(array),
                           "failed to create telemetry queue dir: ", "failed to write telemetry queue: ");
}

namespace {
InitialSetupTelemetryError store_unavailable() { return {}; }
InitialSetupTelemetryError send_failed(TelemetryTransportError error) {
  return {.kind = InitialSetupTelemetryError::Kind::SendFailed, .transport = std::move(error)};
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}
}  // namespace

std::expected<std::vector<QueuedTelemetryBatch>, InitialSetupTelemetryError>
TelemetryQueueService::retained_batches(std::int64_t now) {
  auto loaded = store_->load_batches();
  if (!loaded) return std::unexpected(store_unavailable());
  std::vector<QueuedTelemetryBatch> kept;
  for (auto& batch : *loaded) {
    if (saturating_sub(now, batch.queued_at_ms) <= kMaxQueuedAgeMs) kept.push_back(std::move(batch));
  }
  return kept;
}

std::expected<void, InitialSetupTelemetryError> TelemetryQueueService::append_batch(
    std::vector<TelemetryEvent> events, std::int64_t now) {
  std::lock_guard guard(*lock_);
  auto batches = retained_batches(now);
  if (!batches) return std::unexpected(batches.error());
  batches->push_back(
      {.events = std::move(events), .queued_at_ms = now, .next_attempt_at_ms = now, .attempt_count = 0});
  if (batches->size() > kMaxQueuedBatches) {
    batches->erase(batches->begin(),
                   batches->begin() + static_cast<std::ptrdiff_t>(batches->size() - kMaxQueuedBatches));
  }
  if (!store_->save_batches(*batches)) return std::unexpected(store_unavailable());
  return {};
}

std::expected<TelemetryQueueSendOutcome, InitialSetupTelemetryError> TelemetryQueueService::send_or_queue(
    std::vector<TelemetryEvent> events, const std::optional<std::string>& device_token) {
  auto sent = client_.send_batch(events, device_token);
  if (sent) {
    if (auto* ack = std::get_if<TelemetryBatchAck>(&*sent)) return *ack;
    return std::get<TelemetrySkipReason>(*sent);
  }
  if (!sent.error().retryable()) return std::unexpected(send_failed(sent.error()));
  if (auto appended = append_batch(std::move(events), clock_()); !appended)
    return std::unexpected(appended.error());
  return Queued{};
}

std::expected<TelemetryFlushOutcome, InitialSetupTelemetryError> TelemetryQueueService::flush(
    const std::optional<std::string>& device_token) {
  if (client_.disabled()) return TelemetrySkipReason::Disabled;
  if (!device_token || common::trim(*device_token).empty()) return TelemetrySkipReason::MissingDeviceToken;
  const std::int64_t now = clock_();
  std::vector<TelemetryEvent> due_events;
  {
    std::lock_guard guard(*lock_);
    auto batches = retained_batches(now);
    if (!batches) return std::unexpected(batches.error());
    if (!store_->save_batches(*batches)) return std::unexpected(store_unavailable());
    bool any_due = false;
    for (const auto& batch : *batches) {
      if (batch.next_attempt_at_ms > now) continue;
      any_due = true;
      due_events.insert(due_events.end(), batch.events.begin(), batch.events.end());
    }
    if (!any_due) return NothingDue{};
  }
  const std::size_t sent_count = due_events.size();
  auto sent = client_.send_batch(due_events, device_token);
  if (sent) {
    if (auto* skipped = std::get_if<TelemetrySkipReason>(&*sent)) return *skipped;
  } else if (!sent.error().retryable()) {
    return std::unexpected(send_failed(sent.error()));
  }
  std::lock_guard guard(*lock_);
  auto batches = retained_batches(now);
  if (!batches) return std::unexpected(batches.error());
  if (sent) {
    std::erase_if(*batches,
                  [now](const QueuedTelemetryBatch& batch) { return batch.next_attempt_at_ms <= now; });
  } else {
    for (auto& batch : *batches) {
      if (batch.next_attempt_at_ms > now) continue;
      batch.attempt_count += 1;
      batch.next_attempt_at_ms = saturating_add(now, retry_delay_ms(batch.attempt_count));
    }
  }
  if (!store_->save_batches(*batches)) return std::unexpected(store_unavailable());
  if (sent) return Flushed{std::get<TelemetryBatchAck>(*sent).accepted};
  return KeptForRetry{sent_count};
}

// ---- Registration ----

std::expected<TelemetryRegistrationResponse, TelemetryTransportError>
HttpTelemetryRegisterTransport::register_anonymous_device(const std::string& device_id,
                                                          const std::string& edition_code) {
  ordered_json body;
  body["device_id"] = device_id;
  body["edition_code"] = edition_code;
  auto reply = post_json(url_, std::nullopt, dump_compact(body), limits_);
  if (!reply) return std::unexpected(network_unavailable());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(worker_rejected(*reply));
  auto object = parse_reply_object(*reply);
  if (!object) return std::unexpected(invalid_response());
  const FieldReader read{*object, "TelemetryRegistrationResponse"};
  auto tenant = read.text("tenant_id");
  auto device = read.text("device_id");
  auto token = read.text("device_token");
  if (!tenant || !device || !token) return std::unexpected(invalid_response());
  return TelemetryRegistrationResponse{std::move(*tenant), std::move(*device), std::move(*token)};
}

std::expected<std::optional<TelemetryRegistrationRecord>, std::string>
FileTelemetryRegistrationStore::load_registration() {
  const std::string parse_prefix = "failed to parse telemetry registration: ";
  auto doc = load_json_file(env_, path_, "failed to read telemetry registration: ", parse_prefix);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::optional<TelemetryRegistrationRecord>();
  if (!(*doc)->is_object())
    return std::unexpected(parse_prefix + "TelemetryRegistrationRecord: expected an object");
  const FieldReader read{**doc, "TelemetryRegistrationRecord"};
  TelemetryRegistrationRecord record;
  auto fill = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(record.device_id, read.text("device_id"));
    TRY_ASSIGN(record.edition_code, read.text("edition_code"));
    TRY_ASSIGN(record.identity_scope, read.text("identity_scope"));
    TRY_ASSIGN(record.clerk_org_id, read.optional_text("clerk_org_id"));
    TRY_ASSIGN(record.device_token, read.text("device_token"));
    return {};
  };
  if (auto filled = fill(); !filled) return std::unexpected(parse_prefix + filled.error());
  return std::optional<TelemetryRegistrationRecord>(std::move(record));
}

std::expected<void, std::string> FileTelemetryRegistrationStore::save_registration(
    const TelemetryRegistrationRecord& record) {
  ordered_json doc;
  doc["device_id"] = record.device_id;
  doc["edition_code"] = record.edition_code;
  doc["identity_scope"] = record.identity_scope;
  if (record.clerk_org_id) doc["clerk_org_id"] = *record.clerk_org_id;
  doc["device_token"] = record.device_token;
  return save_private_file(env_, path_, dump_pretty(doc), "failed to create telemetry registration dir: ",
                           "failed to write telemetry registration: ");
}

std::expected<void, std::string> FileTelemetryRegistrationStore::clear_registration() {
  if (auto removed = env_.remove(path_); !removed && !removed.error().not_found()) {
    return std::unexpected("failed to clear telemetry registration: " + io_text(removed.error()));
  }
  return {};
}

std::string TelemetryRegistrationSkipped::diagnostic() const {
  return reason == TelemetryRegistrationSkipReason::Disabled ? "Skipped(Disabled)"
                                                             : "Skipped(MissingOrgDeviceToken)";
}

std::string TelemetryRegistrationError::diagnostic() const {
  switch (kind) {
    case Kind::StoreUnavailable:
      return "StoreUnavailable";
    case Kind::RegisterFailed:
      return "RegisterFailed(" + transport.diagnostic() + ")";
    case Kind::DeviceMismatch:
      return "DeviceMismatch";
  }
  return "StoreUnavailable";
}

std::expected<TelemetryRegistrationOutcome, TelemetryRegistrationError>
TelemetryRegistrationService::ensure_registered(const TelemetryRegistrationRequest& request) {
  using Error = TelemetryRegistrationError;
  if (request.disabled) return TelemetryRegistrationSkipped{TelemetryRegistrationSkipReason::Disabled};
  auto stored = store_->load_registration();
  if (!stored) return std::unexpected(Error{});
  const std::optional<std::string> org_token =
      request.org_device_token && !common::trim(*request.org_device_token).empty()
          ? std::optional<std::string>(common::trim(*request.org_device_token))
          : std::nullopt;
  if (*stored) {
    const auto& record = **stored;
    // A stored token is kept only when no new one is handed in or it is the
    // same: a renewed enrollment must not go on with the old token.
    if (record.device_id == request.device_id && record.edition_code == request.edition_code &&
        record.identity_scope == request.identity_scope && record.clerk_org_id == request.clerk_org_id &&
        !common::trim(record.device_token).empty() && (!org_token || *org_token == record.device_token)) {
      return record;
    }
  }
  if (org_token) {
    TelemetryRegistrationRecord record{request.device_id, request.edition_code, request.identity_scope,
                                       request.clerk_org_id, *org_token};
    if (!store_->save_registration(record)) return std::unexpected(Error{});
    return record;
  }
  if (request.identity_scope == "org") {
    return TelemetryRegistrationSkipped{TelemetryRegistrationSkipReason::MissingOrgDeviceToken};
  }
  auto reply = client_->register_anonymous_device(request.device_id, request.edition_code);
  if (!reply) return std::unexpected(Error{.kind = Error::Kind::RegisterFailed, .transport = reply.error()});
  if (reply->device_id != request.device_id)
    return std::unexpected(Error{.kind = Error::Kind::DeviceMismatch});
  TelemetryRegistrationRecord record{request.device_id, request.edition_code, request.identity_scope,
                                     request.clerk_org_id, reply->device_token};
  if (!store_->save_registration(record)) return std::unexpected(Error{});
  return record;
}

// ---- Initial-setup marker ----

std::expected<std::optional<InitialSetupSentRecord>, std::string>
FileInitialSetupTelemetryStore::load_sent_record() {
  const std::string parse_prefix = "failed to parse initial setup telemetry marker: ";
  auto doc = load_json_file(env_, path_, "failed to read initial setup telemetry marker: ", parse_prefix);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::optional<InitialSetupSentRecord>();
  if (!(*doc)->is_object())
    return std::unexpected(parse_prefix + "InitialSetupSentRecord: expected an object");
  const FieldReader read{**doc, "InitialSetupSentRecord"};
  auto device = read.text("device_id");
  auto digest = read.text("device_token_sha256");
  if (!device) return std::unexpected(parse_prefix + device.error());
  if (!digest) return std::unexpected(parse_prefix + digest.error());
  return std::optional<InitialSetupSentRecord>(
      InitialSetupSentRecord{std::move(*device), std::move(*digest)});
}

std::expected<void, std::string> FileInitialSetupTelemetryStore::save_sent_record(
    const InitialSetupSentRecord& record) {
  ordered_json doc;
  doc["device_id"] = record.device_id;
  doc["device_token_sha256"] = record.device_token_sha256;
  return save_private_file(env_, path_, dump_pretty(doc), "failed to create initial setup telemetry dir: ",
                           "failed to write initial setup telemetry marker: ");
}

std::expected<InitialSetupOutcome, InitialSetupTelemetryError> send_initial_setup_once(
    platform::Env& env, DesktopTelemetryClient& client, FileInitialSetupTelemetryStore& store,
    const std::string& device_id, const std::optional<std::string>& device_token,
    const std::string& registration_mode) {
  if (client.disabled()) return TelemetrySkipReason::Disabled;
  const std::string token = device_token ? common::trim(*device_token) : std::string();
  if (token.empty()) return TelemetrySkipReason::MissingDeviceToken;
  const InitialSetupSentRecord marker{common::trim(device_id), common::sha256_hex(token)};
  auto stored = store.load_sent_record();
  if (!stored) return std::unexpected(store_unavailable());
  if (*stored && **stored == marker) return AlreadySent{};
  const TelemetryEvent event =
      initial_setup(env, rfc3339_millis(env.wall_clock().now()), kAppVersion, kPlatform, std::nullopt,
                    InitialSetupPayload{.registration_mode = registration_mode});
  auto sent = client.send_batch({event}, token);
  if (!sent) return std::unexpected(send_failed(sent.error()));
  if (auto* skipped = std::get_if<TelemetrySkipReason>(&*sent)) return *skipped;
  const auto ack = std::get<TelemetryBatchAck>(*sent);
  if (ack.accepted > 0 && !store.save_sent_record(marker)) return std::unexpected(store_unavailable());
  return ack;
}

}  // namespace taviscor::desktop::telemetry
