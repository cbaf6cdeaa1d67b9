#include "taviscor/desktop/telemetry/policy_inventory.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "taviscor/common/result.hpp"
#include "taviscor/policy_engine/types.hpp"
#include "taviscor/store/repos/policy.hpp"

namespace taviscor::desktop::telemetry {

store::Result<std::vector<PolicyInventoryRow>> read_policy_inventory_rows(const store::TaviscorStore& store) {
  return store::PolicyRepo(store).list_inventory_rows();
}

namespace {

std::uint32_t& blocked_count(PolicyInventoryPayload& counts, policy_engine::MatchDimension kind) {
  switch (kind) {
    case policy_engine::MatchDimension::App:
      return counts.blocked_apps_count;
    case policy_engine::MatchDimension::Host:
      return counts.blocked_hosts_count;
    case policy_engine::MatchDimension::McpServer:
      return counts.blocked_mcp_servers_count;
    case policy_engine::MatchDimension::McpTool:
      return counts.blocked_mcp_tools_count;
    case policy_engine::MatchDimension::NativeTool:
      return counts.blocked_native_tools_count;
  }
  std::unreachable();
}

}  // namespace

PolicyInventoryPayload count_policy_inventory(const std::vector<PolicyInventoryRow>& rows) {
  PolicyInventoryPayload counts;
  std::set<std::tuple<std::string, std::string, std::string>> seen;  // kind, registry_key, effect
  for (const PolicyInventoryRow& row : rows) {
    if (row.scope_key && row.scope_kind) continue;  // scoped: counted in none of the six
    if (!seen.emplace(row.kind, row.registry_key.value_or(""), row.effect).second) continue;
    // Rows of another effect or registry kind are no rule of the six counts.
    const auto effect = policy_engine::parse_policy_effect(row.effect);
    const auto kind = policy_engine::parse_match_dimension(row.kind);
    if (!effect || !kind) continue;
    ++counts.active_policy_count;  // wraps as a 32-bit sum would
    if (*effect == policy_engine::PolicyEffect::Block) ++blocked_count(counts, *kind);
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
