/*
 * Writes analysis outcomes as JSON and reads them back. The written form has verdict, reasons and
 * score, and the content only when there is one. Reading checks the same shape field by field and
 * stops at the first fault with an error text, so a caller gets a complete outcome or none. A
 * reason's "type" member decides which other member is read with it.
 */
#include "taviscor/desktop/pipeline_host/outcome.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "taviscor/common/shortest_number.hpp"
#include "taviscor/common/strict_json.hpp"

namespace taviscor::desktop::pipeline_host {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<std::string> missing(std::string_view field) {
  return std::unexpected(fmt::format("missing field `{}`", field));
}
std::unexpected<std::string> wrong_type(std::string_view field, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for field `{}`, expected {}", field, expected));
}

std::expected<ReasonDetail, std::string> reason_from_json(const nlohmann::json& value, std::size_t index) {
  // The position goes into the error texts, so the third reason without a type gives "missing
  // field `reasons[2].type`".
  const std::string at = fmt::format("reasons[{}]", index);
  if (!value.is_object()) return wrong_type(at, "an object");
  const auto type = value.find("type");
  if (type == value.end()) return missing(at + ".type");
  if (!type->is_string()) return wrong_type(at + ".type", "a string");
  if (*type == "injection") {
    const auto message = value.find("message");
    if (message == value.end()) return missing(at + ".message");
    if (!message->is_string()) return wrong_type(at + ".message", "a string");
    return ReasonDetail::injection(message->get<std::string>());
  }
  if (*type == "sensitive") {
    const auto entities = value.find("entities");
    if (entities == value.end()) return missing(at + ".entities");
    if (!entities->is_array()) return wrong_type(at + ".entities", "an array");
    std::vector<core::Entity> read;
    read.reserve(entities->size());
    for (const auto& entity : *entities) {
      // One bad entity fails the reason, and with it the whole outcome; none is skipped.
      auto one = core::entity_from_json(entity);
      if (!one) return std::unexpected(fmt::format("{}.entities: {}", at, one.error().message));
      read.push_back(std::move(*one));
    }
    return ReasonDetail::sensitive(std::move(read));
  }
  return std::unexpected(
      fmt::format("unknown variant `{}` of field `{}.type`, expected `injection` or `sensitive`",
                  type->get<std::string>(), at));
}

}  // namespace

// The one place that spells the verdicts, used for writing and for parsing. A new verdict needs a
// case here, since falling out of the switch is undefined behaviour, and an entry in the list in
// parse_verdict.
std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::allow:
      return "allow";
    case Verdict::block:
      return "block";
  }
  std::unreachable();
}

std::expected<Verdict, std::string> parse_verdict(std::string_view text) {
  for (const Verdict verdict : {Verdict::allow, Verdict::block}) {
    // The comparison is exact: "Allow" or " allow" is an unknown variant.
    if (text == verdict_text(verdict)) return verdict;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `allow` or `block`", text));
}

// Each of the two factories fills only the member that its kind uses, so code that reads a reason
// must look at kind first.
ReasonDetail ReasonDetail::injection(std::string message) {
  ReasonDetail reason;
  reason.kind = Kind::injection;
  reason.message = std::move(message);
  return reason;
}

ReasonDetail ReasonDetail::sensitive(std::vector<core::Entity> entities) {
  ReasonDetail reason;
  reason.kind = Kind::sensitive;
  reason.entities = std::move(entities);
  return reason;
}

Json outcome_to_json(const AnalysisOutcome& outcome) {
  Json out = Json::object();
  out["verdict"] = verdict_text(outcome.verdict);
  // Missing content leaves the key out instead of writing null; the reader takes both as no
  // content.
  if (outcome.content) out["content"] = *outcome.content;
  Json reasons = Json::array();
  for (const ReasonDetail& reason : outcome.reasons) {
    Json item = Json::object();
    // Whatever is not an injection is written as sensitive, so a further kind would need its own
    // branch here and in reason_from_json.
    if (reason.kind == ReasonDetail::Kind::injection) {
      item["type"] = "injection";
      item["message"] = reason.message;
    } else {
      item["type"] = "sensitive";
      Json entities = Json::array();
      for (const core::Entity& entity : reason.entities) entities.push_back(core::entity_to_json(entity));
      item["entities"] = std::move(entities);
    }
    reasons.push_back(std::move(item));
  }
  out["reasons"] = std::move(reasons);
  // The score is a float. Widened directly to a double, 0.9f would be printed as
  // 0.8999999761581421.
  out["score"] = common::shortest_double(outcome.score);
  return out;
}

std::string outcome_to_json_text(const AnalysisOutcome& outcome) {
  // Invalid UTF-8 (never produced by the engine) becomes U+FFFD rather than
  // failing the whole text.
  return outcome_to_json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Verdict, reasons and score must be there, though reasons may be an empty array. Members with
// other names are ignored.
std::expected<AnalysisOutcome, std::string> outcome_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected struct AnalysisOutcome"));
  AnalysisOutcome outcome;
  const auto verdict = value.find("verdict");
  if (verdict == value.end()) return missing("verdict");
  if (!verdict->is_string()) return wrong_type("verdict", "a string");
  auto parsed_verdict = parse_verdict(verdict->get_ref<const std::string&>());
  if (!parsed_verdict) return std::unexpected(std::move(parsed_verdict).error());
  outcome.verdict = *parsed_verdict;
  if (const auto content = value.find("content"); content != value.end() && !content->is_null()) {
    if (!content->is_string()) return wrong_type("content", "a string");
    outcome.content = content->get<std::string>();
  }
  const auto reasons = value.find("reasons");
  if (reasons == value.end()) return missing("reasons");
  if (!reasons->is_array()) return wrong_type("reasons", "an array");
  for (std::size_t i = 0; i < reasons->size(); ++i) {
    auto reason = reason_from_json((*reasons)[i], i);
    if (!reason) return std::unexpected(std::move(reason).error());
    outcome.reasons.push_back(std::move(*reason));
  }
  const auto score = value.find("score");
  if (score == value.end()) return missing("score");
  if (!score->is_number()) return wrong_type("score", "a number");
  // Whole numbers pass the check too, so a score of 1 becomes 1.0. The value is narrowed to float
  // without a range check.
  outcome.score = static_cast<float>(score->get<double>());
  return outcome;
}

// Text that is not valid JSON gives the parser's message; valid JSON of the wrong shape gives the
// field errors of outcome_from_json.
std::expected<AnalysisOutcome, std::string> outcome_from_json_text(std::string_view text) {
  auto parsed = common::parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return outcome_from_json(*parsed);
}

}  // namespace taviscor::desktop::pipeline_host
