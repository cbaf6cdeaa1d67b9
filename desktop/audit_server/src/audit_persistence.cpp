#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "taviscor/common/text.hpp"
#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/store/ids.hpp"

namespace taviscor::desktop::audit_server {
namespace {

using json = nlohmann::json;

std::string metadata_text(const json& request, std::string_view key) {
  if (!request.is_object()) return "Unknown";
  auto metadata = request.find("metadata");
  if (metadata == request.end() || !metadata->is_object()) return "Unknown";
  auto value = metadata->find(key);
  if (value == metadata->end() || !value->is_string()) return "Unknown";
  return value->get<std::string>();
}

// Nearest integer, halves away from zero; not a number gives 0, values past
// the 64-bit range the nearest end of it.
std::int64_t rounded_milliseconds(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(value));
}

store::Action action_code(AuditVerdict verdict) {
  switch (verdict) {
    case AuditVerdict::allow:
      return store::Action::allow;
    case AuditVerdict::block:
      return store::Action::block;
    case AuditVerdict::translate:
      return store::Action::translate;
  }
  std::unreachable();
}

// The store's log checkpointed beside the writer, one at a time: the
// checkpoint's flush to disk takes about as long as a batch's write, and in
// the writer's commit it held the next batch back that long.
struct CheckpointLog {
  store::TaviscorStore store;
  std::shared_ptr<AuditWriteQueue> queue;
  local_socket::LogFn log;

  void operator()() const {
    if (auto done = store.checkpoint_wal(); !done) {
      log(observability::LogLevel::error,
          "[AuditSocket] The store's log checkpoint failed: " + std::string(done.error().message()));
    }
    queue->checkpoint_ended();
  }
};

// The background writer: stores the queue's exchanges a batch at a time,
// each batch in one transaction, on one connection kept set up for them
// until the queue is empty, and then ends. A plain function object for the
// blocking pool.
struct DrainWrites {
  std::shared_ptr<const AuditServices> services;

  void operator()() const {
    const auto& queue = services->write_queue;
    const auto& log = services->log;
    const auto& on_persisted = services->on_persisted;
    std::optional<store::AuditBatchWriter> writer;
    while (true) {
      AuditWriteQueue::Batch batch = queue->take_batch();
      if (batch.records.empty()) return;
      const bool to_store = !services->write_batch;
      if (to_store && !writer) writer.emplace(*services->store);
      const auto written = to_store ? writer->write(batch.records) : services->write_batch(batch.records);
      if (writer && queue->nothing_more()) writer.reset();
      const bool checkpoint = to_store && queue->checkpoint_starts();
      std::vector<bool> renamed(written.size());
      for (std::size_t i = 0; i < written.size(); ++i) {
        renamed[i] = written[i] && *written[i] != batch.records[i].audit_id;
      }
      queue->release(std::move(batch));
      if (checkpoint) {
        asio::post(services->runtime->blocking_pool(), CheckpointLog{*services->store, queue, log});
      }
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (!written[i]) {
          log(observability::LogLevel::error,
              "Failed to insert activity log: " + std::string(written[i].error().message()));
        } else if (renamed[i]) {
          log(observability::LogLevel::info,
              "[AuditSocket] A request id was stored already; the audit is kept as " + *written[i]);
        }
        if (on_persisted) on_persisted(written[i].has_value());
      }
    }
  }
};

}  // namespace

std::optional<store::RecordActivityAudit> build_activity_record(platform::Env& env, std::string_view req_id,
                                                                const json& request,
                                                                const AuditHandlingResult& result) {
  if (!result.audit_type) return std::nullopt;
  if (!result.translated_content && !result.user_action && common::is_blank(result.analysis_text)) {
    return std::nullopt;
  }
  store::RecordActivityAudit record;
  // A request without an id gets an audit id of its own: the empty id would
  // make every later request without one fail to store.
  record.audit_id = req_id.empty() ? store::new_ulid(env) : std::string(req_id);
  record.trail_id = result.trail_id ? *result.trail_id : *record.audit_id;
  record.source_application = metadata_text(request, "source_application");
  record.destination_host = metadata_text(request, "destination_host");
  if (!result.analysis_text.empty()) record.input_text = result.analysis_text;
  record.audit_data = result.raw_content;
  record.output_text = result.translated_content;
  record.user_action = result.user_action;
  record.confidence = result.score;
  record.total_latency_ms = rounded_milliseconds(result.processing_time_ms);
  record.timestamp_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.wall_now().time_since_epoch()).count();
  record.threat_level = result.threat_level;
  record.action = action_code(result.verdict);
  record.audit_type = *result.audit_type;
  // Ids and the result's metadata text are made here, on the connection's
  // thread: the one writer behind the queue only writes.
  store::prepare_activity_audit(record);
  return record;
}

asio::awaitable<void> persist_activity_log(std::shared_ptr<const AuditServices> services,
                                           std::string_view req_id, const json& request,
                                           const AuditHandlingResult& result) {
  if (!services->store && !services->write_batch) co_return;
  auto record = build_activity_record(*services->env, req_id, request, result);
  if (!record) co_return;
  auto queueing = services->write_queue->push(std::move(*record));
  if (co_await std::move(queueing)) {
    asio::post(services->runtime->blocking_pool(), DrainWrites{services});
  }
}

}  // namespace taviscor::desktop::audit_server
