#include "taviscor/store/models.hpp"

namespace taviscor::store {

std::string policy_decision_row_json(const PolicyDecisionRow& row) { return record_json(row); }

std::string policy_decision_rows_json(const std::vector<PolicyDecisionRow>& rows) {
  return record_json(rows);
}

}  // namespace taviscor::store
