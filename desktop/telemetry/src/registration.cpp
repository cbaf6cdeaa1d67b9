/*
 * Obtains the device token that telemetry requests carry and keeps it with the identity it was
 * issued for in a JSON file. The service class first tries the stored record, then a token handed
 * in by the caller, and only then asks the remote service for an anonymous one. A new record is
 * saved before it is returned, so a caller never receives a token that failed to be stored. The
 * transport and the file store know nothing of this order and report their failures as values.
 */
#include "taviscor/desktop/telemetry/registration.hpp"

#include "client_support.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

std::expected<TelemetryRegistrationResponse, TelemetryTransportError>
HttpTelemetryRegisterTransport::register_anonymous_device(const std::string& device_id,
                                                          const std::string& edition_code) {
  ordered_json body;
  body["device_id"] = device_id;
  body["edition_code"] = edition_code;
  auto reply = post_json(url_, std::nullopt, dump_compact(body), limits_);
  // A failed request is reported as unreachable network, the kind that development runs tolerate
  // further up.
  if (!reply) return std::unexpected(network_unavailable());
  // Any 2xx status passes; everything else, a 302 for instance, becomes a rejection built from the
  // reply.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(worker_rejected(*reply));
  auto object = parse_reply_object(*reply);
  if (!object) return std::unexpected(invalid_response());
  const FieldReader read{*object, "TelemetryRegistrationResponse"};
  auto tenant = read.text("tenant_id");
  auto device = read.text("device_id");
  auto token = read.text("device_token");
  // All three texts are required, including tenant_id, which ensure_registered does not use. One
  // missing field makes the whole reply invalid.
  if (!tenant || !device || !token) return std::unexpected(invalid_response());
  return TelemetryRegistrationResponse{std::move(*tenant), std::move(*device), std::move(*token)};
}

// Has three results: an error for an unreadable or malformed file, an empty optional when there is
// no document, and the record.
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
  // The macro returns from the function around it on a failed read. The lambda catches that
  // return, so the prefix is added in one place and the first failing field is the one reported.
  auto fill = [&]() -> std::expected<void, std::string> {
    TAVISCOR_ASSIGN_OR_RETURN(record.device_id, read.text("device_id"));
    TAVISCOR_ASSIGN_OR_RETURN(record.edition_code, read.text("edition_code"));
    TAVISCOR_ASSIGN_OR_RETURN(record.identity_scope, read.text("identity_scope"));
    TAVISCOR_ASSIGN_OR_RETURN(record.clerk_org_id, read.optional_text("clerk_org_id"));
    TAVISCOR_ASSIGN_OR_RETURN(record.device_token, read.text("device_token"));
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
  // The key is left out when there is no organisation, and load_registration reads this field as
  // optional. The other four are mandatory there.
  if (record.clerk_org_id) doc["clerk_org_id"] = *record.clerk_org_id;
  doc["device_token"] = record.device_token;
  return save_private_file(env_, path_, dump_pretty(doc), "failed to create telemetry registration dir: ",
                           "failed to write telemetry registration: ");
}

// Clearing twice is harmless: a file that is already gone counts as success, and only other
// removal errors are returned.
std::expected<void, std::string> FileTelemetryRegistrationStore::clear_registration() {
  if (auto removed = env_.remove(path_); !removed && !removed.error().not_found()) {
    return std::unexpected("failed to clear telemetry registration: " + io_text(removed.error()));
  }
  return {};
}

// Every reason other than Disabled prints as the missing token, so a further reason would need its
// own case here.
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
  // Reached only when kind holds a value outside the listed cases; it gives every path a return
  // value.
  return "StoreUnavailable";
}

std::expected<TelemetryRegistrationOutcome, TelemetryRegistrationError>
TelemetryRegistrationService::ensure_registered(const TelemetryRegistrationRequest& request) {
  using Error = TelemetryRegistrationError;
  // Comes first so that a disabled request causes no file access and no network call.
  if (request.disabled) return TelemetryRegistrationSkipped{TelemetryRegistrationSkipReason::Disabled};
  auto stored = store_->load_registration();
  // Stops even when a token was handed in, so a file that cannot be read is not overwritten by the
  // save below.
  if (!stored) return std::unexpected(Error{});
  // A blank token counts as none, and any other is trimmed, so the comparison with the stored
  // token and the saved record both use the trimmed form.
  const std::optional<std::string> org_token =
      request.org_device_token && !common::trim(*request.org_device_token).empty()
          ? std::optional<std::string>(common::trim(*request.org_device_token))
          : std::nullopt;
  // Any difference, such as a changed edition code, falls through to the steps below, and a
  // successful save there replaces the stored record.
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
  // A token handed in is stored without asking the service, whatever the scope.
  if (org_token) {
    TelemetryRegistrationRecord record{request.device_id, request.edition_code, request.identity_scope,
                                       request.clerk_org_id, *org_token};
    if (!store_->save_registration(record)) return std::unexpected(Error{});
    return record;
  }
  // Must precede the remote call: an organisation device without a token is skipped and never
  // registered anonymously.
  if (request.identity_scope == "org") {
    return TelemetryRegistrationSkipped{TelemetryRegistrationSkipReason::MissingOrgDeviceToken};
  }
  auto reply = client_->register_anonymous_device(request.device_id, request.edition_code);
  if (!reply) return std::unexpected(Error{.kind = Error::Kind::RegisterFailed, .transport = reply.error()});
  // Checked before the save, so a token the service issued for another device id never reaches the
  // file.
  if (reply->device_id != request.device_id)
    return std::unexpected(Error{.kind = Error::Kind::DeviceMismatch});
  TelemetryRegistrationRecord record{request.device_id, request.edition_code, request.identity_scope,
                                     request.clerk_org_id, reply->device_token};
  if (!store_->save_registration(record)) return std::unexpected(Error{});
  return record;
}

}  // namespace taviscor::desktop::telemetry
