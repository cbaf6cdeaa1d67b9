/*
 * Builds the JSON stored with an audit result, holds it to kCap bytes, and reads such JSON back
 * into an ActivityMeta. A value that fits is written unchanged; an oversized one first has its
 * "audit_data" string shortened, and if that can't be done or isn't enough, a small object with a
 * digest and a preview replaces it. Both ways of shrinking measure the serialized text again after
 * each cut, because escaping makes its length hard to predict from the raw bytes.
 */
#include "taviscor/store/repos/audit_meta.hpp"

#include <cmath>
#include <cstdio>

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/encoding.hpp"

namespace taviscor::store {
namespace {

constexpr std::size_t kCap = kMaxAuditResultMetaBytes;
// Each retry lowers the budget by the excess plus this slack, so a string
// whose escaping grows it converges in a few rounds.
constexpr std::size_t kSlack = 16;
constexpr std::size_t kFallbackPreviewBudget = 32512;

// Call only with size above kCap: the subtraction is unsigned. The step is then at least 17, so
// the budget falls strictly and the callers' loops end. A size of kCap + 100 takes 116 off: 1000
// becomes 884, and 100 becomes 0.
std::size_t lowered(std::size_t budget, std::size_t size) {
  const std::size_t step = size - (kCap - kSlack);
  return budget > step ? budget - step : 0;
}

// Cuts the string "audit_data" of an oversized object in place.
void cut_audit_data(nlohmann::json& value) {
  const std::string data = value["audit_data"].get<std::string>();
  value["audit_data_original_bytes"] = data.size();
  value["audit_data_sha256"] = sha256_hex(data);
  value["audit_data_truncated"] = true;
  value["audit_data"] = "";
  // Measured with the marker fields in place and the string empty, so the budget is what the rest
  // of the object leaves free.
  const std::size_t base = common::canonical_json_string(value).size();
  std::size_t budget = base > kCap ? 0 : kCap - base;
  while (true) {
    value["audit_data"] = std::string(truncate_utf8(data, budget));
    const std::size_t size = common::canonical_json_string(value).size();
    // At budget 0 the object may still be too big because of its other fields; the caller measures
    // it again.
    if (size <= kCap || budget == 0) return;
    budget = lowered(budget, size);
  }
}

std::string fallback_object(const std::string& text) {
  const std::string digest = sha256_hex(text);
  // Counts bytes before escaping. The preview is itself JSON text, so its quotes are escaped again
  // and the first try may not fit.
  std::size_t budget = kFallbackPreviewBudget;
  while (true) {
    nlohmann::json fallback = {{"truncated", true},
                               {"original_bytes", text.size()},
                               {"sha256", digest},
                               {"preview", std::string(truncate_utf8(text, budget))}};
    std::string out = common::canonical_json_string(fallback);
    if (out.size() <= kCap || budget == 0) return out;
    budget = lowered(budget, out.size());
  }
}

}  // namespace

std::string capped_audit_result_meta_json(nlohmann::json value) {
  std::string text = common::canonical_json_string(value);
  if (text.size() <= kCap) return text;
  if (value.is_object()) {
    const auto data = value.find("audit_data");
    if (data != value.end() && data->is_string()) {
      cut_audit_data(value);
      text = common::canonical_json_string(value);
      if (text.size() <= kCap) return text;
    }
  }
  return fallback_object(text);
}

std::string audit_result_meta_json(const std::optional<std::string>& audit_data,
                                   std::optional<double> confidence) {
  // JSON has no NaN or infinity, so both are written as null.
  const bool finite = confidence && std::isfinite(*confidence);
  std::string text;
  text.reserve((audit_data ? audit_data->size() : 0) + 48);
  text += "{\"audit_data\":";
  if (audit_data) {
    common::append_json_string(text, *audit_data);
  } else {
    text += "null";
  }
  text += ",\"confidence\":";
  if (finite) {
    common::append_json_double(text, *confidence);
  } else {
    text += "null";
  }
  text += '}';
  if (text.size() <= kCap) return text;
  // Oversized: cut as any other object is.
  nlohmann::json meta = nlohmann::json::object();
  meta["audit_data"] = audit_data ? nlohmann::json(*audit_data) : nlohmann::json(nullptr);
  meta["confidence"] = finite ? nlohmann::json(*confidence) : nlohmann::json(nullptr);
  return capped_audit_result_meta_json(std::move(meta));
}

std::string_view truncate_utf8(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text;
  // The early return keeps text[end] in range. Stepping back over continuation bytes avoids
  // splitting a character: "aé" is 61 C3 A9, and limit 2 gives "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

ActivityMeta extract_activity_meta(const std::optional<std::string>& meta_json,
                                   const std::optional<std::string>& fallback_user_decision) {
  ActivityMeta meta;
  meta.user_decision = fallback_user_decision;
  if (!meta_json) return meta;
  const auto value = nlohmann::json::parse(*meta_json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return meta;  // a parse failure is `discarded`, not an object

  if (const auto it = value.find("confidence"); it != value.end()) {
    if (it->is_number()) {
      // printf rounds an exact tie to even, as the view's two decimals require.
      char buffer[512];
      // Even the largest double needs only 309 digits before the point, so the buffer holds it.
      std::snprintf(buffer, sizeof buffer, "%.2f", it->get<double>());
      meta.confidence = buffer;
    } else if (it->is_string()) {
      meta.confidence = it->get<std::string>();
    }
  }
  if (const auto it = value.find("audit_data"); it != value.end() && it->is_string()) {
    meta.audit_data = it->get<std::string>();
  }
  // Despite its name, a given fallback wins over the decision in the JSON.
  if (!fallback_user_decision) {
    if (const auto it = value.find("user_decision"); it != value.end() && it->is_string()) {
      meta.user_decision = it->get<std::string>();
    }
  }
  return meta;
}

}  // namespace taviscor::store
