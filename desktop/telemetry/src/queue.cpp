/*
 * Keeps telemetry batches that could not be delivered in a JSON file and offers them to the
 * service again later. A new batch goes to the network first and is appended to the file only
 * after a retryable failure, while a flush sends the due batches as one request and then removes
 * or reschedules them. Each change loads the list, filters it by age and writes it back whole
 * under a lock shared with other queue services. The lock is not held during the network call, so
 * a flush has to load the list a second time afterwards.
 */
#include "taviscor/desktop/telemetry/queue.hpp"

#include <algorithm>
#include <limits>

#include "client_support.hpp"
#include "taviscor/common/saturating.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

std::string InitialSetupTelemetryError::diagnostic() const {
  if (kind == Kind::StoreUnavailable) return "StoreUnavailable";
  return "SendFailed(" + transport.diagnostic() + ")";
}

// The wait doubles from one minute: attempt 1 gives 60,000 ms, attempt 3 gives 240,000 ms, and
// from attempt 6 on it stays at 60,000 << 5 = 1,920,000 ms (32 minutes).
std::int64_t retry_delay_ms(std::uint32_t attempt_count) {
  // Zero is lifted to 1 before the subtraction, because an unsigned 0 - 1 would wrap and the outer
  // min would then pick the longest wait.
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt_count, 1) - 1, 5);
  return 60'000LL << exponent;
}

std::expected<std::vector<QueuedTelemetryBatch>, std::string> FileTelemetryQueueStore::load_batches() {
  auto doc =
      load_json_file(env_, path_, "failed to read telemetry queue: ", "failed to parse telemetry queue: ");
  if (!doc) return std::unexpected(doc.error());
  std::vector<QueuedTelemetryBatch> batches;
  // No document counts as an empty queue, not as an error.
  if (!*doc) return batches;
  const json& array = **doc;
  const std::string parse_prefix = "failed to parse telemetry queue: ";
  if (!array.is_array()) return std::unexpected(parse_prefix + "expected an array of QueuedTelemetryBatch");
  for (const json& item : array) {
    // One malformed entry fails the whole load. The service then stops before its save, so the
    // entries that did parse never replace the file on their own.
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
    // The limit is the largest 32-bit value, matching the narrowing cast below.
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

// Rewrites the complete array on each call. The keys must stay in step with those load_batches
// reads, as it rejects a batch that lacks one.
std::expected<void, std::string> FileTelemetryQueueStore::save_batches(
    const std::vector<QueuedTelemetryBatch>& batches) {
  ordered_json array = ordered_json::array();
  for (const auto& batch : batches) {
    ordered_json item;
    // Set to an array before the loop so that a batch without events still carries an array under
    // this key.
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

// Rests on the default values of the error type; a changed default kind would change what store
// failures report.
InitialSetupTelemetryError store_unavailable() { return {}; }
InitialSetupTelemetryError send_failed(TelemetryTransportError error) {
  return {.kind = InitialSetupTelemetryError::Kind::SendFailed, .transport = std::move(error)};
}

// The caller must hold the lock. Old batches are dropped from the returned list only and remain in
// the file until the caller saves that list.
std::expected<std::vector<QueuedTelemetryBatch>, InitialSetupTelemetryError>
TelemetryQueueService::retained_batches(std::int64_t now) {
  auto loaded = store_->load_batches();
  if (!loaded) return std::unexpected(store_unavailable());
  std::vector<QueuedTelemetryBatch> kept;
  for (auto& batch : *loaded) {
    // An age exactly at the limit is kept, and so is a batch stamped in the future, whose age is
    // negative. Saturation prevents signed overflow on extreme timestamps read from the file.
    if (common::saturating_sub(now, batch.queued_at_ms) <= kMaxQueuedAgeMs) kept.push_back(std::move(batch));
  }
  return kept;
}

std::expected<void, InitialSetupTelemetryError> TelemetryQueueService::append_batch(
    std::vector<TelemetryEvent> events, std::int64_t now) {
  std::lock_guard guard(*lock_);
  auto batches = retained_batches(now);
  if (!batches) return std::unexpected(batches.error());
  // Due at once: the next attempt equals the queueing time, so a flush with the same or a later
  // clock value picks it up.
  batches->push_back(
      {.events = std::move(events), .queued_at_ms = now, .next_attempt_at_ms = now, .attempt_count = 0});
  // Trimmed after the append and from the front, so the batches stored first go first; one batch
  // over the limit erases exactly one.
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
  // Failures that a retry would not cure are handed back unqueued, which lets a caller resend the
  // same events without having them stored as well.
  if (!sent.error().retryable()) return std::unexpected(send_failed(sent.error()));
  // The events may be moved only here, since the send above still needed them.
  if (auto appended = append_batch(std::move(events), clock_()); !appended)
    return std::unexpected(appended.error());
  return Queued{};
}

std::expected<TelemetryFlushOutcome, InitialSetupTelemetryError> TelemetryQueueService::flush(
    const std::optional<std::string>& device_token) {
  if (client_.disabled()) return TelemetrySkipReason::Disabled;
  // A skip returns before the file is touched, so queued batches keep their schedule.
  if (!device_token || common::trim(*device_token).empty()) return TelemetrySkipReason::MissingDeviceToken;
  // One timestamp serves both passes: the second finds the batches that were sent by comparing
  // with the same value.
  const std::int64_t now = clock_();
  std::vector<TelemetryEvent> due_events;
  {
    std::lock_guard guard(*lock_);
    auto batches = retained_batches(now);
    if (!batches) return std::unexpected(batches.error());
    // Saved even when nothing turns out to be due, so that batches past the age limit leave the
    // file.
    if (!store_->save_batches(*batches)) return std::unexpected(store_unavailable());
    bool any_due = false;
    for (const auto& batch : *batches) {
      if (batch.next_attempt_at_ms > now) continue;
      // Tracked apart from due_events, because a due batch may hold no events and still has to be
      // settled.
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
  // Loaded again because another thread may have appended while the lock was free; saving the
  // earlier list would lose that batch.
  auto batches = retained_batches(now);
  if (!batches) return std::unexpected(batches.error());
  if (sent) {
    std::erase_if(*batches,
                  [now](const QueuedTelemetryBatch& batch) { return batch.next_attempt_at_ms <= now; });
  } else {
    for (auto& batch : *batches) {
      if (batch.next_attempt_at_ms > now) continue;
      // Raised before the delay is computed, so a first failure counts as attempt 1 and waits
      // 60,000 ms.
      batch.attempt_count += 1;
      batch.next_attempt_at_ms = common::saturating_add(now, retry_delay_ms(batch.attempt_count));
    }
  }
  if (!store_->save_batches(*batches)) return std::unexpected(store_unavailable());
  if (sent) return Flushed{std::get<TelemetryBatchAck>(*sent).accepted};
  // Counts events, not batches.
  return KeptForRetry{sent_count};
}

}  // namespace taviscor::desktop::telemetry
