#pragma once

// The metadata text of an audit result (`audit_results.meta_json`): a
// canonical compact JSON object kept within kMaxAuditResultMetaBytes, and its
// reader for the activity-log view.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/common/sha256.hpp"

namespace taviscor::store {

inline constexpr std::size_t kMaxAuditResultMetaBytes = 32768;

// The canonical text of `value`, at most kMaxAuditResultMetaBytes bytes.
// An oversized object with a string "audit_data" first has that string cut
// (keeping the other keys and adding "audit_data_original_bytes",
// "audit_data_sha256" and "audit_data_truncated": true); anything still too
// large becomes {"original_bytes","preview","sha256","truncated"} over the
// full text. Never fails.
[[nodiscard]] std::string capped_audit_result_meta_json(nlohmann::json value);

// The audit path's result metadata: {"audit_data","confidence"}, the text
// as a string or null, the score as a number or null when absent or not
// finite; exactly capped_audit_result_meta_json of that object, written
// without building it (the audit writer's per-exchange cost).
[[nodiscard]] std::string audit_result_meta_json(const std::optional<std::string>& audit_data,
                                                 std::optional<double> confidence);

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
using common::sha256_hex;

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary (a byte that is not a continuation byte).
[[nodiscard]] std::string_view truncate_utf8(std::string_view text, std::size_t limit);

struct ActivityMeta {
  std::string confidence = "0.00";
  std::optional<std::string> audit_data;
  std::optional<std::string> user_decision;
};

// Reads "confidence" (a number with two decimals, or a string as it is),
// "audit_data" (a string) and, only when `fallback_user_decision` is absent,
// "user_decision" (a string) from a result's metadata. Text that is absent,
// not JSON or not an object gives the defaults. Never fails.
[[nodiscard]] ActivityMeta extract_activity_meta(const std::optional<std::string>& meta_json,
                                                 const std::optional<std::string>& fallback_user_decision);

}  // namespace taviscor::store
