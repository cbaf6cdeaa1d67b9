#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "taviscor/common/json_members.hpp"
#include "taviscor/common/named_values.hpp"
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

// The stage of a streamed response's batches: never analysed, whatever its
// audit type. Stages are the sidecar's own texts; only this one is read.
constexpr std::string_view kSseBatchStage = "sse_batch";

// The names read_audit_type accepts: the store's five, and the batch stage.
enum class AuditTypeName : std::uint8_t { request, response, tool, mcp, a2a, sse_batch };
constexpr std::array kAuditTypeNames{AuditTypeName::request, AuditTypeName::response,
                                     AuditTypeName::tool,    AuditTypeName::mcp,
                                     AuditTypeName::a2a,     AuditTypeName::sse_batch};

std::string_view audit_type_name_text(AuditTypeName name) {
  switch (name) {
    case AuditTypeName::sse_batch:
      return kSseBatchStage;
    case AuditTypeName::request:
      return store::name_of(store::AuditType::request);
    case AuditTypeName::response:
      return store::name_of(store::AuditType::response);
    case AuditTypeName::tool:
      return store::name_of(store::AuditType::tool);
    case AuditTypeName::mcp:
      return store::name_of(store::AuditType::mcp);
    case AuditTypeName::a2a:
      return store::name_of(store::AuditType::a2a);
  }
  std::unreachable();
}

bool analysed_type(store::AuditType audit_type, std::string_view stage) {
  return audit_type == store::AuditType::request && stage != kSseBatchStage;
}

// A blocking analysis: blocked silently in agent mode, outright for audit
// types other than "request", else decided by the user.
asio::awaitable<void> handle_blocked_outcome(const AuditServices& services, const std::string& req_id,
                                             const DetectionModes& modes, const ContentAnalysis& analysis,
                                             AuditHandlingResult& result) {
  if (modes.agent) {
    result.verdict = AuditVerdict::block;
    result.user_action = "silently_blocked";
    co_return;
  }
  if (result.audit_type != store::AuditType::request) {
    result.verdict = AuditVerdict::block;
    co_return;
  }
  UserAnswer answer = UserAnswer::block;
  if (analysis.ask_user) {
    auto asking = analysis.ask_user(req_id);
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
    if (analysis.sensitive_entities.empty()) {
      result.verdict = AuditVerdict::allow;
    } else {
      result.verdict = AuditVerdict::translate;
      std::string encoded = core::encode_placeholders(result.analysis_text, analysis.sensitive_entities);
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

config::DesktopResult<store::AuditType> read_audit_type(std::string_view text) {
  const auto name = common::value_named(kAuditTypeNames, text, audit_type_name_text);
  if (!name) {
    return std::unexpected(config::DesktopError::invalid_input(
        common::unknown_name(text, kAuditTypeNames, audit_type_name_text)));
  }
  switch (*name) {
    case AuditTypeName::request:
    case AuditTypeName::sse_batch:
      return store::AuditType::request;
    case AuditTypeName::response:
      return store::AuditType::response;
    case AuditTypeName::tool:
      return store::AuditType::tool;
    case AuditTypeName::mcp:
      return store::AuditType::mcp;
    case AuditTypeName::a2a:
      return store::AuditType::a2a;
  }
  std::unreachable();
}

std::string pick_analysis_text(const json& document, store::AuditType audit_type) {
  if (!document.is_object()) return {};
  // "direction" and the MCP stage are the exchange's own texts; only these
  // values choose a side, any other is the request side.
  const bool direction_response = text_or_empty(document, "direction") == "response";
  switch (audit_type) {
    case store::AuditType::request:
      return text_or_empty(document, "request_message");
    case store::AuditType::response:
      return text_or_empty(document, "response_message");
    case store::AuditType::tool: {
      auto found = document.find("tool_call");
      return found == document.end() ? std::string()
                                     : found->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case store::AuditType::mcp: {
      bool response = direction_response;
      if (auto mcp = document.find("mcp");
          mcp != document.end() && text_or_empty(*mcp, "stage") == "mcp_response") {
        response = true;
      }
      return side_text(document, response);
    }
    case store::AuditType::a2a:
      return side_text(document, direction_response);
  }
  std::unreachable();
}

asio::awaitable<config::DesktopResult<AuditHandlingResult>> analyze_audit_request(
    std::shared_ptr<const AuditServices> services, std::string req_id, std::string stage, json request) {
  const std::string secret = services->rendezvous_secret ? services->rendezvous_secret() : std::string();
  const auto started = services->env->monotonic_now();
  AuditHandlingResult result;
  // The audit type's text until it is read: the stage, or the document's.
  std::string type_text = stage;
  // An audit type outside the known ones is refused: the exchange is
  // blocked and not stored, since nothing says how to analyse or keep it.
  auto read_type = [&]() -> bool {
    if (result.audit_type) return true;
    auto type = read_audit_type(type_text);
    if (type) {
      result.audit_type = *type;
      return true;
    }
    services->log(LogLevel::error, "Audit request refused, blocked: audit type: " + type.error().text);
    result.verdict = AuditVerdict::block;
    return false;
  };
  if (auto metadata = request.is_object() ? request.find("metadata") : request.end();
      request.is_object() && metadata != request.end()) {
    if (auto flow = common::text_member(*metadata, "flow_id")) result.trail_id = std::move(flow);
  }

  const std::optional<std::string_view> content = common::text_member_view(request, "content");
  auto finish = [&]() {
    (void)read_type();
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
    if (auto type = common::text_member(*document, "audit_type")) type_text = std::move(*type);
    if (!read_type()) co_return finish();
    result.analysis_text = pick_analysis_text(*document, *result.audit_type);
  }

  if (!read_type()) co_return finish();
  if (!analysed_type(*result.audit_type, stage) || common::trim_unicode_view(result.analysis_text).empty()) {
    co_return finish();
  }
  auto modes = services->detection_modes();
  if (!modes) co_return std::unexpected(std::move(modes).error());
  if (modes->monitor) co_return finish();

  std::expected<ContentAnalysis, std::string> analysis = std::unexpected(std::string("Core not initialized"));
  if (services->analyze_content) {
    auto analysing = services->analyze_content(result.analysis_text);
    analysis = co_await std::move(analysing);
  }
  if (!analysis) {
    services->log(LogLevel::error, "Pipeline error: " + analysis.error());
    result.verdict = AuditVerdict::block;
    co_return finish();
  }
  const auto elapsed = services->env->monotonic_now() - started;
  result.processing_time_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  result.score = static_cast<double>(analysis->score);
  if (analysis->blocks) {
    auto resolving = handle_blocked_outcome(*services, req_id, *modes, *analysis, result);
    co_await std::move(resolving);
  } else {
    result.verdict = AuditVerdict::allow;
  }
  co_return finish();
}

}  // namespace taviscor::desktop::audit_server
