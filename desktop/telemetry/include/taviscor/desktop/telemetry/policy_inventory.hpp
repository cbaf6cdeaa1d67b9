#pragma once

// The "policy_inventory" event: how many distinct rules of the enabled
// policy sets are in force, and how many of them block apps, hosts, tool
// servers, tools and native tools. Sent after every policy change that
// reached the sidecars.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/desktop/telemetry/client.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::telemetry {

// One rule of an enabled set whose registry_key names a registry item.
struct PolicyInventoryRow {
  std::string kind;    // the item's kind
  std::string effect;  // the rule's effect
  std::optional<std::string> registry_key;
  std::optional<std::string> scope_key;
  std::optional<std::string> scope_kind;
};

// The rows in snapshot order (set priority, rule priority, updated_at
// descending, id ascending). Blocks.
[[nodiscard]] store::Result<std::vector<PolicyInventoryRow>> read_policy_inventory_rows(
    const store::TaviscorStore& store);

// Scoped rules (scope_key and scope_kind both present) count nowhere; every
// other row counts once per (kind, registry_key, effect), filed by kind
// ("app", "host", "mcp_server", "mcp_tool", "native_tool") and effect
// ("allow", "block"); other kinds and effects are ignored.
[[nodiscard]] PolicyInventoryPayload count_policy_inventory(const std::vector<PolicyInventoryRow>& rows);

// The counts of the stored policy; all zero without a store or when the
// read fails. Blocks.
[[nodiscard]] PolicyInventoryPayload read_policy_inventory(const std::optional<store::TaviscorStore>& store);

// The hook the policy commands call: starts one background job (through
// `spawn_blocking`) that reads the inventory and sends one
// "policy_inventory" event through the send path with the reason
// "policy_inventory", and returns at once. Never fails its caller.
void policy_inventory_changed(const TelemetryContext& context, std::optional<store::TaviscorStore> store,
                              const std::function<void(std::function<void()>)>& spawn_blocking);

}  // namespace taviscor::desktop::telemetry
