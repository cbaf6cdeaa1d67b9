/*
 * Turns stored values into what the pages show: page counts, one threat level for a trail, and a
 * title with a sentence for a live event. Nothing here keeps state or reports an error; missing or
 * mistyped input falls back to a default or is left out. Event texts are built from JSON through
 * two small look-ups, one finding a nested member and one accepting it only as a string.
 */
#include "taviscor/store/views/pages.hpp"

#include <fmt/format.h>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/store/views/audit_lists.hpp"

namespace taviscor::store::views {

PaginationView make_pagination(std::uint64_t page, std::uint64_t page_size, std::uint64_t total) {
  // Quotient plus one for a remainder rounds up without a sum that could overflow: 41 items at 20
  // a page give 2 + 1 = 3. A page size of 0 gives 0 pages instead of a division by zero.
  const std::uint64_t pages = page_size == 0 ? 0 : total / page_size + (total % page_size != 0 ? 1 : 0);
  return PaginationView{.page = page,
                        .page_size = page_size,
                        .total_items = total,
                        .total_pages = pages,
                        .has_previous = total > 0 && page > 0,
                        .has_next = page + 1 < pages};
}

std::optional<std::string> summarize_trail_threat_level(
    const std::vector<AuditTrailTimelineItemView>& items) {
  const AuditTrailTimelineItemView* best = nullptr;
  for (const auto& item : items) {
    // `>=`: of equal ranks the later audit wins.
    if (best == nullptr || threat_level_rank(item.risk_level) >= threat_level_rank(best->risk_level))
      best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return best->risk_level;
}

namespace {

// The result points into `value`, so it must not outlive it.
const nlohmann::json* member(const nlohmann::json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return nullptr;
  const auto o = value.find(outer);
  if (o == value.end() || !o->is_object()) return nullptr;
  const auto i = o->find(inner);
  return i == o->end() ? nullptr : &*i;
}

std::optional<std::string> text_at(const nlohmann::json& value, const char* outer, const char* inner) {
  const nlohmann::json* found = member(value, outer, inner);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

LiveEventText describe_live_event(std::string_view event_type, std::string_view signal_type,
                                  std::string_view data_json) {
  if (event_type == "response") return {"Response Captured", "Sufficient data captured for analysis"};
  if (event_type == "error") return {"Pipeline Error", "An Error occurred"};
  if (event_type == "mcp") return {"MCP Activity", "MCP data captured"};
  if (event_type == "a2a") return {"A2A Activity", "A2A data captured"};
  if (event_type == "tool") return {"Tool Activity", "Detected tool usage"};
  if (event_type != "detection" && event_type != "policy")
    return {"Cancel Event", "Insufficient data detected"};
  // Data that does not read as JSON counts as an empty object.
  auto parsed = common::parse_strict_json(data_json);
  const nlohmann::json data = parsed ? std::move(*parsed) : nlohmann::json::object();
  if (event_type == "detection") {
    std::string description = capitalize_ascii_first(signal_type);
    if (auto host = text_at(data, "context", "host")) description += " on " + *host;
    const nlohmann::json* score = member(data, "analysis", "score");
    if (score != nullptr && score->is_number())
      description += fmt::format(" (score {:.2f})", score->get<double>());
    return {"Detection Signal", std::move(description)};
  }
  // The defaults replace only a missing or non-string member; an empty string is kept.
  const std::string decision = text_at(data, "policy", "decision").value_or("allow");
  const std::string item_type = text_at(data, "policy", "item_type").value_or("policy");
  const auto identifier = text_at(data, "policy", "identifier");
  std::string description = capitalize_ascii_first(decision) + " matched " + item_type;
  // An empty identifier reads like a missing one. With "block", "tool" and "x" the text ends in
  // "matched tool policy for x".
  description += identifier && !identifier->empty() ? " policy for " + *identifier : " policy";
  return {"Policy Action", std::move(description)};
}

}  // namespace taviscor::store::views
