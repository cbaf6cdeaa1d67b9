#pragma once

// The offline retry queue of telemetry batches ("queue.json") and its
// send-or-queue and flush steps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/desktop/telemetry/transport.hpp"

namespace taviscor::desktop::telemetry {

// ---- Errors of the queue and the initial-setup send -----------------------

struct InitialSetupTelemetryError {
  enum class Kind : std::uint8_t { StoreUnavailable, SendFailed };
  Kind kind = Kind::StoreUnavailable;
  TelemetryTransportError transport;  // SendFailed
  // "StoreUnavailable" or "SendFailed(<transport diagnostic>)".
  std::string diagnostic() const;
};

// ---- Retry queue ----------------------------------------------------------

inline constexpr std::size_t kMaxQueuedBatches = 100;
inline constexpr std::int64_t kMaxQueuedAgeMs = 14'400'000;

struct QueuedTelemetryBatch {
  std::vector<TelemetryEvent> events;
  std::int64_t queued_at_ms = 0;
  std::int64_t next_attempt_at_ms = 0;
  std::uint32_t attempt_count = 0;
  friend bool operator==(const QueuedTelemetryBatch&, const QueuedTelemetryBatch&) = default;
};

// 60 s doubled per attempt after the first, at most 32 minutes.
std::int64_t retry_delay_ms(std::uint32_t attempt_count);

class TelemetryQueueStore {
 public:
  virtual ~TelemetryQueueStore() = default;
  [[nodiscard]] virtual std::expected<std::vector<QueuedTelemetryBatch>, std::string> load_batches() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> save_batches(
      const std::vector<QueuedTelemetryBatch>& batches) = 0;
};

// "queue.json": replaced whole through a private temporary file (mode 0600),
// so a crash leaves the old queue or the new one.
class FileTelemetryQueueStore final : public TelemetryQueueStore {
 public:
  FileTelemetryQueueStore(platform::Env& env, const std::filesystem::path& state_dir)
      : env_(env), path_(state_dir / "queue.json") {}
  [[nodiscard]] std::expected<std::vector<QueuedTelemetryBatch>, std::string> load_batches() override;
  [[nodiscard]] std::expected<void, std::string> save_batches(
      const std::vector<QueuedTelemetryBatch>& batches) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::Env& env_;
  std::filesystem::path path_;
};

struct Queued {};
using TelemetryQueueSendOutcome = std::variant<TelemetryBatchAck, Queued, TelemetrySkipReason>;

struct Flushed {
  std::uint32_t accepted = 0;
};
struct KeptForRetry {
  std::size_t events = 0;
};
struct NothingDue {};
using TelemetryFlushOutcome = std::variant<Flushed, KeptForRetry, NothingDue, TelemetrySkipReason>;

class TelemetryQueueService {
 public:
  // `lock` serialises every load-change-save of the queue file among the
  // services of one process; a flush and a concurrent append both survive.
  TelemetryQueueService(DesktopTelemetryClient client, std::shared_ptr<TelemetryQueueStore> store,
                        std::function<std::int64_t()> clock, std::shared_ptr<std::mutex> lock)
      : client_(std::move(client)),
        store_(std::move(store)),
        clock_(std::move(clock)),
        lock_(std::move(lock)) {}

  [[nodiscard]] std::expected<TelemetryQueueSendOutcome, InitialSetupTelemetryError> send_or_queue(
      std::vector<TelemetryEvent> events, const std::optional<std::string>& device_token);
  [[nodiscard]] std::expected<std::vector<QueuedTelemetryBatch>, InitialSetupTelemetryError> retained_batches(
      std::int64_t now);
  [[nodiscard]] std::expected<void, InitialSetupTelemetryError> append_batch(
      std::vector<TelemetryEvent> events, std::int64_t now);
  [[nodiscard]] std::expected<TelemetryFlushOutcome, InitialSetupTelemetryError> flush(
      const std::optional<std::string>& device_token);

 private:
  DesktopTelemetryClient client_;
  std::shared_ptr<TelemetryQueueStore> store_;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace taviscor::desktop::telemetry
