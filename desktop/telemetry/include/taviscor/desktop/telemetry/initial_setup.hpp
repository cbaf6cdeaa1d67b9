/*
 * Keeps a record of the device and token for which the setup event went out, and offers the send
 * that consults it. The store handles only the file, while the send function takes the client and
 * the store by reference and owns neither. Its result separates an earlier send, a skip and a
 * fresh acknowledgement from real errors.
 */
#pragma once

// The initial-setup marker ("initial_setup_telemetry.json") and the one-time
// "initial_setup" send.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/desktop/telemetry/queue.hpp"

namespace taviscor::desktop::telemetry {

struct InitialSetupSentRecord {
  std::string device_id;
  std::string device_token_sha256;
  friend bool operator==(const InitialSetupSentRecord&, const InitialSetupSentRecord&) = default;
};

// "initial_setup_telemetry.json", replaced whole or not at all (mode 0600).
class FileInitialSetupTelemetryStore {
 public:
  // `env` is kept by reference and must outlive the store.
  FileInitialSetupTelemetryStore(platform::Env& env, const std::filesystem::path& state_dir)
      : env_(env), path_(state_dir / "initial_setup_telemetry.json") {}
  // Two layers: the outer one reports a failure, the inner one is empty when there is no record to
  // return.
  [[nodiscard]] std::expected<std::optional<InitialSetupSentRecord>, std::string> load_sent_record();
  [[nodiscard]] std::expected<void, std::string> save_sent_record(const InitialSetupSentRecord& record);

 private:
  platform::Env& env_;
  std::filesystem::path path_;
};

struct AlreadySent {};
using InitialSetupOutcome = std::variant<AlreadySent, TelemetrySkipReason, TelemetryBatchAck>;

// Sends "initial_setup" at most once per device id and token.
[[nodiscard]] std::expected<InitialSetupOutcome, InitialSetupTelemetryError> send_initial_setup_once(
    platform::Env& env, DesktopTelemetryClient& client, FileInitialSetupTelemetryStore& store,
    const std::string& device_id, const std::optional<std::string>& device_token,
    const std::string& registration_mode);

}  // namespace taviscor::desktop::telemetry
