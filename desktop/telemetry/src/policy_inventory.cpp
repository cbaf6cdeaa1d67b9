#include "taviscor/desktop/telemetry/policy_inventory.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "taviscor/common/result.hpp"
#include "taviscor/store/repos/pooled.hpp"

namespace taviscor::desktop::telemetry {

store::Result<std::vector<PolicyInventoryRow>> read_policy_inventory_rows(const store::TaviscorStore& store) {
  // A stored match that is not JSON names no item; json_extract alone would
  // fail the whole statement on it.
  return store::query_pooled<PolicyInventoryRow>(
      store,
      "SELECT reg.kind AS kind, r.effect AS effect, "
      "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.registry_key') END AS registry_key, "
      "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.scope_key') END AS scope_key, "
      "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.scope_kind') END AS scope_kind "
      "FROM policy_rules AS r JOIN policy_sets AS s ON s.id = r.policy_set_id "
      "JOIN registries AS reg ON reg.key = CASE WHEN json_valid(r.match_json) THEN "
      "json_extract(r.match_json, '$.registry_key') END "
      "WHERE s.enabled = 1 "
      "ORDER BY s.priority DESC, r.priority DESC, r.updated_at DESC, r.id ASC",
      [](const store::Row& row) -> store::Result<PolicyInventoryRow> {
        PolicyInventoryRow out;
        TAVISCOR_ASSIGN_OR_RETURN(out.kind, row.text("kind"));
        TAVISCOR_ASSIGN_OR_RETURN(out.effect, row.text("effect"));
        TAVISCOR_ASSIGN_OR_RETURN(out.registry_key, row.optional_text("registry_key"));
        TAVISCOR_ASSIGN_OR_RETURN(out.scope_key, row.optional_text("scope_key"));
        TAVISCOR_ASSIGN_OR_RETURN(out.scope_kind, row.optional_text("scope_kind"));
        return out;
      });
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
    send_events(context, "policy_inventory", {make_event(*context.env, now, "policy_inventory", to_json(counts))});
  });
}

}  // namespace taviscor::desktop::telemetry
