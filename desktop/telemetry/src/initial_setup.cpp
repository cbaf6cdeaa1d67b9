#include "taviscor/desktop/telemetry/initial_setup.hpp"

#include "client_support.hpp"
#include "taviscor/common/sha256.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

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
