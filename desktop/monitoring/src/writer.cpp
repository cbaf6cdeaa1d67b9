#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/named_values.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/policy_engine/types.hpp"

namespace taviscor::desktop::monitoring {
namespace {

using json = nlohmann::json;
using observability::LogLevel;

constexpr std::int64_t kLiveRetentionMs = 300'000;
// How often the writer looks for more messages while it gathers a batch.
// A timed receive could lose a message that arrives just as its time runs
// out; looking without waiting cannot.
constexpr std::chrono::milliseconds kGatherPoll{2};

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const json* path(const json& object, std::initializer_list<std::string_view> names) {
  const json* at = &object;
  for (const std::string_view name : names) {
    at = member(*at, name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> number(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A latency worth counting: a finite number above zero.
std::optional<double> positive(const json* value) {
  auto n = number(value);
  if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
  return n;
}

std::int64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::int64_t wall_ms(platform::Env& env) {
  const auto ms = platform::unix_millis(env.wall_now());
  return ms < 0 ? 0 : ms;
}

// The signals a telemetry sample is taken from. The sidecar sends others
// too (host, detection, ...): they are stored as they come and sampled never.
enum class SampledSignal : std::uint8_t { auxiliary_ai, mcp_extraction, full_extraction, policy_action };
constexpr std::array kSampledSignals{SampledSignal::auxiliary_ai, SampledSignal::mcp_extraction,
                                     SampledSignal::full_extraction, SampledSignal::policy_action};

std::string_view sampled_signal_name(SampledSignal signal) {
  switch (signal) {
    case SampledSignal::auxiliary_ai:
      return "auxiliary_ai_signal";
    case SampledSignal::mcp_extraction:
      return "mcp_extraction_signal";
    case SampledSignal::full_extraction:
      return "full_extraction_signal";
    case SampledSignal::policy_action:
      return "policy_action_signal";
  }
  std::unreachable();
}

struct BatchOutcome {
  std::size_t stored = 0;
};

// Stores one batch and feeds telemetry; runs on the blocking pool.
BatchOutcome write_batch(const MonitoringServices& services, const std::vector<MonitoringEnvelope>& batch) {
  BatchOutcome outcome;
  const auto fail = [&](std::string_view error) {
    services.log(LogLevel::error, fmt::format("[MonitoringIngest] Failed to ingest payload: {}", error));
  };
  if (!services.store) {
    for (std::size_t i = 0; i < batch.size(); ++i) fail("store state unavailable");
    return outcome;
  }
  const std::int64_t now = wall_ms(*services.env);
  std::vector<store::MonitoringEntry> entries;
  entries.reserve(batch.size());
  for (const MonitoringEnvelope& envelope : batch) entries.push_back(monitoring_entry(envelope, now));
  const auto results =
      store::LiveRepo(*services.store).ingest_monitoring_batch(entries, now - kLiveRetentionMs);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      fail(results[i].error().message());
      continue;
    }
    if (!*results[i]) continue;  // not stored: the store said why
    ++outcome.stored;
    if (!services.record_ai_request) continue;
    if (auto sample = ai_request_sample(batch[i].payload)) services.record_ai_request(*sample);
  }
  return outcome;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

store::MonitoringEntry monitoring_entry(const MonitoringEnvelope& envelope, std::int64_t now_ms) {
  const json& payload = envelope.payload;
  store::MonitoringEntry entry;
  entry.id = envelope.message_id;
  entry.flow_id = text(member(payload, "flow_id")).value_or("unknown");
  const auto seconds = number(member(payload, "timestamp"));
  entry.timestamp = seconds ? seconds_to_ms(*seconds) : now_ms;
  entry.signal_type = text(member(payload, "current_signal")).value_or("unknown");
  entry.latency_ms = number(member(payload, "latency"));
  entry.app_name = text(member(payload, "app_name"));
  entry.chat_id = text(member(payload, "chat_id"));
  entry.data_json = common::canonical_json_string(payload);
  return entry;
}

std::optional<AiRequestSample> ai_request_sample(const json& payload) {
  const auto signal_text = text(member(payload, "current_signal"));
  const auto signal =
      signal_text ? common::value_named(kSampledSignals, *signal_text, sampled_signal_name) : std::nullopt;
  if (!signal) return std::nullopt;
  // A decision other than the policy effects' names blocks nothing.
  const auto decision = text(path(payload, {"policy", "decision"}));
  const bool policy_block =
      decision && policy_engine::parse_policy_effect(*decision) == policy_engine::PolicyEffect::Block;
  if (*signal == SampledSignal::policy_action && !policy_block) return std::nullopt;

  AiRequestSample sample;
  if (policy_block) {
    sample.blocked = true;
  } else if (const json* blocked = member(payload, "is_blocked");
             blocked && blocked->is_boolean() && blocked->get<bool>()) {
    sample.blocked = true;
  } else if (const json* audit = path(payload, {"audit", "is_blocked"}); audit && audit->is_boolean()) {
    sample.blocked = audit->get<bool>();
  }
  sample.total_latency_ms = positive(path(payload, {"analysis", "latencies_ms", "total_pipeline"}));
  if (!sample.total_latency_ms) sample.total_latency_ms = number(member(payload, "latency"));
  sample.detection_latency_ms = positive(path(payload, {"analysis", "latencies_ms", "detection"}));
  for (const json* candidate :
       {path(payload, {"analysis", "latencies_ms", "model"}), member(payload, "model_latency"),
        member(payload, "model_inference"), member(payload, "inference")}) {
    if (auto latency = positive(candidate)) {
      sample.model_latency_ms = latency;
      break;
    }
  }
  if (auto flow = text(member(payload, "flow_id"))) sample.flow_key = common::trim(*flow);
  return sample;
}

asio::awaitable<void> run_ingest_writer(std::shared_ptr<const MonitoringServices> services,
                                        MonitoringQueue::Receiver receiver) {
  while (true) {
    auto receiving = receiver.receive();
    auto first = co_await std::move(receiving);
    if (!first) co_return;
    std::vector<MonitoringEnvelope> batch;
    batch.push_back(std::move(*first));
    // The window is measured on the environment's clock, so a test's
    // manual clock decides when a batch is complete.
    platform::Env& env = *services->env;
    const platform::MonotonicTime deadline = env.monotonic_now() + services->gather_window;
    while (!receiver.ended()) {
      while (auto next = receiver.try_receive()) batch.push_back(std::move(*next));
      const platform::MonotonicTime now = env.monotonic_now();
      if (receiver.ended() || now >= deadline) break;
      auto pausing = pause(std::min<platform::MonotonicTime::duration>(kGatherPoll, deadline - now));
      co_await std::move(pausing);
    }
    auto writing =
        services->runtime->run_blocking([&services, &batch] { return write_batch(*services, batch); });
    const BatchOutcome outcome = co_await std::move(writing);
    if (services->on_batch) services->on_batch(batch.size(), outcome.stored);
  }
}

}  // namespace taviscor::desktop::monitoring
