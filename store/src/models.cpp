#include "taviscor/store/models.hpp"

#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store {

namespace {

void write_policy_decision(common::JsonWriter& writer, const PolicyDecisionRow& row) {
  writer.begin_object()
      .key("identifier")
      .string(row.identifier)
      .key("item_type")
      .string(row.item_type)
      .key("decision")
      .string(row.decision)
      .key("updated_at")
      .string(row.updated_at)
      .end_object();
}

}  // namespace

std::string policy_decision_row_json(const PolicyDecisionRow& row) {
  common::JsonWriter writer;
  write_policy_decision(writer, row);
  return writer.take();
}

std::string policy_decision_rows_json(const std::vector<PolicyDecisionRow>& rows) {
  common::JsonWriter writer;
  writer.begin_array();
  for (const auto& row : rows) write_policy_decision(writer, row);
  writer.end_array();
  return writer.take();
}

}  // namespace taviscor::store
