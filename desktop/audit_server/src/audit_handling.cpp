#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "taviscor/common/json_members.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/unicode_text.hpp"
#include "taviscor/core/translators/placeholder_encoder.hpp"
#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/protocol/payload_envelope.hpp"

namespace taviscor::desktop::audit_server {
namespace {

using json = nlohmann::json;
using observability::LogLevel;

std::string text_or_empty(const json& object, std::string_view key) {
  return std::string(common::text_member_view(object, key).value_or(std::string_view()));
}

// The request side first: "request_message" when non-empty, else
// "response_message"; the response side the other way round.
std::string side_text(const json& document, bool response_side) {
  const std::string_view first = response_side ? "response_message" : "request_message";
  const std::string_view second = response_side ? "request_message" : "response_message";
  if (const auto value = common::text_member_view(document, first); value && !value->empty()) {
    return std::string(*value);
  }
  return text_or_empty(document, second);
}

store::ThreatLevel threat_level_of(const AuditHandlingResult& result) {
  if (result.verdict == AuditVerdict::block || result.user_action) return store::ThreatLevel::high;
  if (result.verdict == AuditVerdict::translate) return store::ThreatLevel::medium;
  return store::ThreatLevel::low;
}

bool analysed_type(std::string_view audit_type, std::string_view stage) {
  return !(audit_type == "mcp" || audit_type == "a2a" || audit_type == "response" || audit_type == "tool" ||
           stage == "sse_batch");
}

// A blocking outcome: blocked silently in agent mode, outright for audit
// types other than "request", else decided by the user.
asio::awaitable<void> handle_blocked_outcome(const AuditServices& services, const std::string& req_id,
                                             const DetectionModes& modes,
                                             const records::AnalysisOutcome& outcome,
                                             AuditHandlingResult& result) {
  if (modes.agent) {
    result.verdict = AuditVerdict::block;
    result.user_action = "silently_blocked";
    co_return;
  }
  if (result.audit_type != "request") {
    result.verdict = AuditVerdict::block;
    co_return;
  }
  UserAnswer answer = UserAnswer::block;
  if (services.ask_user) {
    auto asking = services.ask_user(req_id, outcome);
    const std::string text = co_await std::move(asking);
    if (auto parsed = parse_user_answer(text)) {
      answer = *parsed;
    } else {
      services.log(LogLevel::error, fmt::format("Unknown user answer `{}`: blocked", text));
    }
  }
  if (answer == UserAnswer::allow) {
    result.verdict = AuditVerdict::allow;
    result.user_action = "user_allowed";
    result.user_allowed = true;
  } else if (answer == UserAnswer::encode) {
    result.user_action = "user_encoded";
    result.user_allowed = true;
    std::vector<core::Entity> entities;
    for (const auto& reason : outcome.reasons) {
      if (reason.kind == records::ReasonDetail::Kind::sensitive) {
        entities.insert(entities.end(), reason.entities.begin(), reason.entities.end());
      }
    }
    if (entities.empty()) {
      result.verdict = AuditVerdict::allow;
    } else {
      result.verdict = AuditVerdict::translate;
      std::string encoded = core::encode_placeholders(result.analysis_text, entities);
      if (!encoded.empty()) result.translated_content = std::move(encoded);
    }
  } else {
    result.verdict = AuditVerdict::block;
    result.user_action = "user_blocked";
  }
}

}  // namespace

std::string_view audit_verdict_text(AuditVerdict verdict) {
  switch (verdict) {
    case AuditVerdict::allow:
      return "allow";
    case AuditVerdict::block:
      return "block";
    case AuditVerdict::translate:
      return "translate";
  }
  std::unreachable();
}

std::optional<UserAnswer> parse_user_answer(std::string_view text) {
  if (text == "allow") return UserAnswer::allow;
  if (text == "encode") return UserAnswer::encode;
  if (text == "block") return UserAnswer::block;
  return std::nullopt;
}

std::optional<std::string> extract_trail_id(const json& document) {
  if (auto trail = common::text_member(document, "trail_id")) return trail;
  if (auto flow = common::text_member(document, "flow_id")) return flow;
  return std::nullopt;
}

std::string pick_analysis_text(const json& document, std::string_view audit_type) {
  if (!document.is_object()) return {};
  if (audit_type == "request") return text_or_empty(document, "request_message");
  if (audit_type == "response") return text_or_empty(document, "response_message");
  if (audit_type == "tool") {
    auto found = document.find("tool_call");
    return found == document.end() ? std::string()
                                   : found->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const bool direction_response = text_or_empty(document, "direction") == "response";
  if (audit_type == "mcp") {
    bool response = direction_response;
    if (auto mcp = document.find("mcp");
        mcp != document.end() && text_or_empty(*mcp, "stage") == "mcp_response") {
      response = true;
    }
    return side_text(document, response);
  }
  if (audit_type == "a2a") return side_text(document, direction_response);
  return side_text(document, false);
}

asio::awaitable<std::expected<AuditHandlingResult, std::string>> analyze_audit_request(
    std::shared_ptr<const AuditServices> services, std::string req_id, std::string stage, json request) {
  const std::string secret = services->rendezvous_secret ? services->rendezvous_secret() : std::string();
  const auto started = services->env->monotonic_now();
  AuditHandlingResult result;
  result.audit_type = stage;
  if (auto metadata = request.is_object() ? request.find("metadata") : request.end();
      request.is_object() && metadata != request.end()) {
    if (auto flow = common::text_member(*metadata, "flow_id")) result.trail_id = std::move(flow);
  }

  const std::optional<std::string_view> content = common::text_member_view(request, "content");
  auto finish = [&]() {
    result.threat_level = threat_level_of(result);
    return result;
  };
  if (!content) co_return finish();

  const auto key = protocol::derive_payload_key(secret);
  std::expected<std::string, std::string> opened = std::unexpected(std::string());
  if (!key && services->production) {
    // Plain content would let any local process skip the encryption the
    // sidecar and the application agreed on.
    opened = std::unexpected(
        std::string("no rendezvous secret is held; plain content is accepted only in development mode"));
  } else {
    opened = protocol::open_envelope(*content, key);
  }
  if (!opened) {
    services->log(LogLevel::error, "Failed to decode/decrypt content: " + opened.error());
    result.verdict = AuditVerdict::block;
    co_return finish();
  }
  // Valid text (the usual case) is taken as it is; only broken sequences
  // need the copy that replaces them.
  result.raw_content =
      common::is_valid_utf8(*opened) ? std::move(*opened) : common::replace_invalid_utf8(*opened);

  common::StrictJsonOptions options;
  options.duplicate_keys = common::DuplicateKeys::keep_last;
  auto document = common::parse_strict_json(result.raw_content, options);
  if (!document) {
    result.analysis_text = result.raw_content;
  } else {
    if (!result.trail_id) result.trail_id = extract_trail_id(*document);
    if (auto type = common::text_member(*document, "audit_type")) result.audit_type = std::move(*type);
    result.analysis_text = pick_analysis_text(*document, result.audit_type);
  }

  if (!analysed_type(result.audit_type, stage) || common::trim_unicode_view(result.analysis_text).empty()) {
    co_return finish();
  }
  auto modes = services->detection_modes();
  if (!modes) co_return std::unexpected(modes.error());
  if (modes->monitor) co_return finish();

  std::expected<records::AnalysisOutcome, std::string> outcome =
      std::unexpected(std::string("Core not initialized"));
  if (services->analyze_content) {
    auto analysing = services->analyze_content(result.analysis_text);
    outcome = co_await std::move(analysing);
  }
  if (!outcome) {
    services->log(LogLevel::error, "Pipeline error: " + outcome.error());
    result.verdict = AuditVerdict::block;
    co_return finish();
  }
  const auto elapsed = services->env->monotonic_now() - started;
  result.processing_time_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  result.score = static_cast<double>(outcome->score);
  if (outcome->verdict == records::Verdict::block) {
    auto resolving = handle_blocked_outcome(*services, req_id, *modes, *outcome, result);
    co_await std::move(resolving);
  } else {
    result.verdict = AuditVerdict::allow;
  }
  co_return finish();
}

}  // namespace taviscor::desktop::audit_server
