/*
 * Builds the protection states and adjusts them to which processes run. The adjusting functions
 * rewrite their argument in place, and the status text, not the label, decides each later mapping,
 * so the runtime state has to be applied before the current value is derived.
 */
#include "taviscor/store/views/protection.hpp"

namespace taviscor::store::views {

ProtectionStatusView protecting_status() { return {"protecting", true, "Protecting"}; }
ProtectionStatusView monitoring_status() { return {"monitoring", true, "Monitoring"}; }
ProtectionStatusView danger_status() { return {"danger", true, "Danger"}; }

CurrentStatusValue current_status_value(const ProtectionStatusView& status) {
  if (status.status == "monitoring") return {"Monitoring", "monitoring", "Monitoring"};
  if (status.status == "protecting") return {"Protecting", "active", "Protecting"};
  if (status.status == "danger") return {"Danger", "blocked", "Danger"};
  // An unknown status keeps its own label but counts as inactive.
  return {status.status_label, "inactive", status.status_label};
}

void apply_runtime_protection_status(bool proxy_running, ProtectionStatusView& status) {
  status.is_active = proxy_running;
  if (!proxy_running) {
    status.status = "danger";
    status.status_label = "Danger";
  }
}

void sync_monitoring_kpi_statuses(bool sidecar_running, std::vector<KpiCardView>& cards) {
  for (KpiCardView& card : cards) {
    // A card set to "inactive" no longer matches here, so a later call does not turn it back.
    if (card.status != "monitoring") continue;
    card.status = sidecar_running ? "monitoring" : "inactive";
    card.status_label = sidecar_running ? "Monitoring" : "Inactive";
  }
}

}  // namespace taviscor::store::views
