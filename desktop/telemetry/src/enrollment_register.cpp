#include "taviscor/desktop/telemetry/enrollment_register.hpp"

#include "http_post.hpp"
#include "taviscor/common/json_members.hpp"
#include "taviscor/common/strict_json.hpp"

namespace taviscor::desktop::telemetry {
namespace {

using nlohmann::json;

std::optional<json> reply_object(const HttpReply& reply) {
  if (!reply.body_complete) return std::nullopt;
  auto parsed = common::parse_strict_json(reply.body, {.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

EnrollmentRefusal refusal(EnrollmentRefusalKind kind, long status) {
  return EnrollmentRefusal{.kind = kind, .status = static_cast<std::uint16_t>(status)};
}

}  // namespace

std::expected<EnrolledRegistration, EnrollmentRefusal> HttpEnrollmentRegisterClient::register_b2b_device(
    const std::string& device_id, const std::string& session_token) const {
  // A token that would end the header or add one is no session this
  // endpoint could accept: it is not sent.
  if (!is_header_safe_token(session_token)) {
    return std::unexpected(EnrollmentRefusal{.kind = EnrollmentRefusalKind::session_invalid});
  }
  nlohmann::ordered_json body;
  body["device_id"] = device_id;
  body["edition_code"] = options_.edition_code;
  auto reply = post_json(options_.register_url, session_token,
                         body.dump(-1, ' ', false, json::error_handler_t::replace), options_.limits,
                         options_.https_only);
  if (!reply) return std::unexpected(EnrollmentRefusal{.kind = EnrollmentRefusalKind::unreachable});
  if (reply->status >= 200 && reply->status <= 299) {
    auto object = reply_object(*reply);
    std::optional<std::string> tenant, device, token;
    if (object) {
      tenant = common::text_member(*object, "tenant_id");
      device = common::text_member(*object, "device_id");
      token = common::text_member(*object, "device_token");
    }
    if (!tenant || !device || !token) return std::unexpected(refusal(EnrollmentRefusalKind::rejected, 502));
    return EnrolledRegistration{std::move(*tenant), std::move(*device), std::move(*token)};
  }
  EnrollmentRefusal error = refusal(EnrollmentRefusalKind::rejected, reply->status);
  if (auto object = reply_object(*reply)) {
    // "code" and "action" are optional texts (null is absent); a body where
    // either is of another type does not read, and neither is kept.
    const auto optional_text = [&](const char* key) -> std::optional<std::optional<std::string>> {
      auto found = object->find(key);
      if (found == object->end() || found->is_null()) return std::optional<std::string>();
      if (!found->is_string()) return std::nullopt;
      return std::optional<std::string>(found->get<std::string>());
    };
    auto code = optional_text("code");
    auto action = optional_text("action");
    if (code && action) {
      error.code = std::move(*code);
      error.action = std::move(*action);
    }
  }
  if (error.code == "registration_auth_error") error.kind = EnrollmentRefusalKind::session_invalid;
  return std::unexpected(std::move(error));
}

}  // namespace taviscor::desktop::telemetry
