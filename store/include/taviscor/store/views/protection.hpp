#pragma once

// The protection state and how the running proxy corrects it.
//
// The store cannot know whether the proxy runs: page views take that from a
// ProxyRuntime the caller supplies (the desktop fills it from its proxy
// state). Pure functions; thread-safe.

#include <string>
#include <vector>

#include "taviscor/store/views/records.hpp"

namespace taviscor::store::views {

// What the page views need to know of the running proxy. Implementations
// must be safe to call from any thread.
class ProxyRuntime {
 public:
  virtual ~ProxyRuntime() = default;
  // The proxy's running flag (set once a start completed, cleared on stop).
  [[nodiscard]] virtual bool proxy_running() const = 0;
  // Whether at least one proxy sidecar process is held (a broken lock counts
  // as none).
  [[nodiscard]] virtual bool sidecar_running() const = 0;
};

// A fixed answer, for callers that read the proxy state up front and tests.
class FixedProxyRuntime final : public ProxyRuntime {
 public:
  FixedProxyRuntime(bool running, bool sidecar) : running_(running), sidecar_(sidecar) {}
  [[nodiscard]] bool proxy_running() const override { return running_; }
  [[nodiscard]] bool sidecar_running() const override { return sidecar_; }

 private:
  bool running_;
  bool sidecar_;
};

// The store's protection states.
[[nodiscard]] ProtectionStatusView protecting_status();
[[nodiscard]] ProtectionStatusView monitoring_status();
[[nodiscard]] ProtectionStatusView danger_status();

// Value, tone and badge text of the "current_status" card.
struct CurrentStatusValue {
  std::string value;
  std::string status;
  std::string status_label;
  bool operator==(const CurrentStatusValue&) const = default;
};
[[nodiscard]] CurrentStatusValue current_status_value(const ProtectionStatusView& status);

// is_active becomes `proxy_running`; a stopped proxy turns the state into
// "danger".
void apply_runtime_protection_status(bool proxy_running, ProtectionStatusView& status);

// Every card whose status is exactly "monitoring" reads "monitoring" /
// "Monitoring" while a sidecar runs, else "inactive" / "Inactive".
void sync_monitoring_kpi_statuses(bool sidecar_running, std::vector<KpiCardView>& cards);

}  // namespace taviscor::store::views
