#include "taviscor/desktop/telemetry/policy_inventory.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "taviscor/common/result.hpp"
#include "taviscor/store/repos/policy.hpp"

namespace taviscor::desktop::telemetry {

store::Result<std::vector<PolicyInventoryRow>> read_policy_inventory_rows(const store::TaviscorStore& store) {
  return store::PolicyRepo(store).list_inventory_rows();
}

PolicyInventoryPayload count_policy_inventory(const std::vector<PolicyInventoryRow>& rows) {
  PolicyInventoryPayload counts;
  std::set<std::tuple<std::string, std::string, std::string>> seen;  // kind, registry_key, effect
  for (const PolicyInventoryRow& row : rows) {
    if (row.scope_key && row.scope_kind) continue;  // scoped: counted in none of the six
    if (!seen.emplace(row.kind, row.registry_key.value_or(""), row.effect).second) continue;
    const bool block = row.effect == "block";
    if (!block && row.effect != "allow") continue;
    std::uint32_t* blocked = nullptr;
    if (row.kind == "app") {
      blocked = &counts.blocked_apps_count;
    } else if (row.kind == "host") {
      blocked = &counts.blocked_hosts_count;
    } else if (row.kind == "mcp_server") {
      blocked = &counts.blocked_mcp_servers_count;
    } else if (row.kind == "mcp_tool") {
      blocked = &counts.blocked_mcp_tools_count;
    } else if (row.kind == "native_tool") {
      blocked = &counts.blocked_native_tools_count;
    } else {
      continue;
    }
    ++counts.active_policy_count;  // wraps as a 32-bit sum would
    if (block) ++*blocked;
  }
  return counts;
}

PolicyInventoryPayload read_policy_inventory(const std::optional<store::TaviscorStore>& store) {
  if (!store) return {};
  auto rows = read_policy_inventory_rows(*store);
  if (!rows) return {};  // the whole read is dropped: the event still goes out, with zeros
  return count_policy_inventory(*rows);
}

void policy_inventory_changed(const TelemetryContext& context, std::optional<store::TaviscorStore> store,
                              const std::function<void(std::function<void()>)>& spawn_blocking) {
  if (!spawn_blocking || context.env == nullptr) return;
  spawn_blocking([context, store = std::move(store)] {
    const PolicyInventoryPayload counts = read_policy_inventory(store);
    const std::string now = rfc3339_millis(context.env->wall_clock().now());
    send_events(context, "policy_inventory",
                {make_event(*context.env, now, "policy_inventory", to_json(counts))});
  });
}

}  // namespace taviscor::desktop::telemetry
