#include "taviscor/pipeline_host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "taviscor/common/shortest_number.hpp"
#include "taviscor/common/saturating.hpp"
#include "taviscor/common/strict_json.hpp"

namespace taviscor::pipeline_host {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<std::string> missing(std::string_view field) {
  return std::unexpected(fmt::format("missing field `{}`", field));
}
std::unexpected<std::string> wrong_type(std::string_view field, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for field `{}`, expected {}", field, expected));
}

std::expected<ReasonDetail, std::string> reason_from_json(const nlohmann::json& value, std::size_t index) {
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
  out["verdict"] = outcome.verdict;
  if (outcome.content) out["content"] = *outcome.content;
  Json reasons = Json::array();
  for (const ReasonDetail& reason : outcome.reasons) {
    Json item = Json::object();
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
  out["score"] = common::shortest_double(outcome.score);
  return out;
}

std::string outcome_to_json_text(const AnalysisOutcome& outcome) {
  // Invalid UTF-8 (never produced by the engine) becomes U+FFFD rather than
  // failing the whole text.
  return outcome_to_json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<AnalysisOutcome, std::string> outcome_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected struct AnalysisOutcome"));
  AnalysisOutcome outcome;
  const auto verdict = value.find("verdict");
  if (verdict == value.end()) return missing("verdict");
  if (!verdict->is_string()) return wrong_type("verdict", "a string");
  outcome.verdict = verdict->get<std::string>();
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
  outcome.score = static_cast<float>(score->get<double>());
  return outcome;
}

std::expected<AnalysisOutcome, std::string> outcome_from_json_text(std::string_view text) {
  auto parsed = common::parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return outcome_from_json(*parsed);
}

std::expected<AnalysisOutcome, std::string> outcome_from_results(std::string_view text,
                                                                 const core::AuditResults& results,
                                                                 const AnalysisLog& log) {
  const auto write = [&](const std::string& line) {
    if (log) log(line);
  };
  AnalysisOutcome outcome;
  outcome.verdict = "allow";
  std::optional<std::string> classifier_reason;
  std::vector<core::Entity> collected;
  for (const auto& [name, result] : results) {
    if (!result) return std::unexpected("Audit failed for " + name + ": " + result.error().debug());
    const core::PipelineOutput& output = *result;
    if (const auto* classification = output.classification()) {
      if (classification->flagged) {
        write("Verdict Output [" + name + "]: blocked");
        outcome.verdict = "block";
        classifier_reason = "Blocked by Classifier: " + name;
      }
      outcome.score = std::max(outcome.score, classification->score);
    } else if (const auto* found = output.entities()) {
      write(fmt::format("NER Output [{}]: Found {} entities", name, found->entities.size()));
      for (const core::Entity& entity : found->entities) {
        write(fmt::format("  -> {} | {:.2f} | {}-{}", entity.entity_group, entity.score, entity.start,
                          entity.end));
      }
      outcome.score = std::max(outcome.score, found->score);
      if (found->flagged) {
        outcome.verdict = "block";
        collected.insert(collected.end(), found->entities.begin(), found->entities.end());
      }
    }
  }
  if (classifier_reason) {
    outcome.reasons.push_back(ReasonDetail::injection(std::move(*classifier_reason)));
  } else if (!collected.empty()) {
    for (core::Entity& entity : collected)
      outcome.reasons.push_back(ReasonDetail::sensitive({std::move(entity)}));
  } else {
    outcome.reasons.push_back(ReasonDetail::injection(std::string(kNoThreatsDetected)));
  }
  outcome.content = std::string(text);
  return outcome;
}

std::vector<ByteWindow> build_byte_windows_from_offsets(std::span<const core::ByteRange> offsets,
                                                        std::size_t window_tokens,
                                                        std::size_t overlap_tokens) {
  std::vector<ByteWindow> windows;
  if (window_tokens == 0 || offsets.empty()) return windows;
  std::vector<core::ByteRange> tokens;
  tokens.reserve(offsets.size());
  for (const core::ByteRange& token : offsets) {
    if (token.first < token.second) tokens.push_back(token);
  }
  const std::size_t n = tokens.size();
  if (n == 0) return windows;
  if (n <= window_tokens) {
    windows.push_back({tokens.front().first, tokens.back().second});
    return windows;
  }
  const std::size_t step = overlap_tokens < window_tokens ? window_tokens - overlap_tokens : 1;
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t last = std::min(common::saturating_add<std::size_t>(first, window_tokens), n);
    windows.push_back({tokens[first].first, tokens[last - 1].second});
    if (last == n) break;
  }
  return windows;
}

void shift_entities(AnalysisOutcome& outcome, std::size_t by) {
  for (ReasonDetail& reason : outcome.reasons) {
    for (core::Entity& entity : reason.entities) {
      entity.start = common::saturating_add<std::size_t>(entity.start, by);
      entity.end = common::saturating_add<std::size_t>(entity.end, by);
    }
  }
}

AnalysisOutcome merge_chunk_outcomes(std::string_view text, std::span<const AnalysisOutcome> outcomes) {
  AnalysisOutcome merged;
  merged.verdict = "allow";
  std::set<std::string> messages;
  using Key = std::tuple<std::string, std::size_t, std::size_t, std::string>;
  std::map<Key, core::Entity> entities;
  for (const AnalysisOutcome& outcome : outcomes) {
    if (outcome.verdict == "block") merged.verdict = "block";
    merged.score = std::max(merged.score, outcome.score);
    for (const ReasonDetail& reason : outcome.reasons) {
      if (reason.kind == ReasonDetail::Kind::injection) {
        if (reason.message != kNoThreatsDetected) messages.insert(reason.message);
        continue;
      }
      for (const core::Entity& entity : reason.entities) {
        Key key{entity.entity_group, entity.start, entity.end, entity.word};
        auto [at, inserted] = entities.try_emplace(std::move(key), entity);
        if (!inserted && entity.score > at->second.score) at->second = entity;
      }
    }
  }
  for (const std::string& message : messages) merged.reasons.push_back(ReasonDetail::injection(message));
  for (auto& [key, entity] : entities) merged.reasons.push_back(ReasonDetail::sensitive({std::move(entity)}));
  if (merged.reasons.empty())
    merged.reasons.push_back(ReasonDetail::injection(std::string(kNoThreatsDetected)));
  merged.content = std::string(text);
  return merged;
}

}  // namespace taviscor::pipeline_host
