#pragma once

// The policy editing commands of the policies page and the live monitoring
// page's "Policy Actions": per-item decisions (mirrored into rules of the
// default set), rules, set switches and default effects. Each writes through
// the store's repositories, then publishes: the snapshot is rebuilt and
// queued to every sidecar, and only when that succeeds is telemetry told
// that the inventory changed. A failed publication fails the command with
// its text while the write stays.
//
// Every value is checked against its allowed set, and every rule about to
// be written (or set about to be switched on) is compiled with the enabled
// rules, before anything is written: a command that would leave a policy no
// snapshot can be built from is refused with the engine's error text and
// changes nothing, so one bad rule can never stop every later change from
// reaching the sidecars.
//
// Each call blocks (the store, the broadcast): run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::policy_control {

using platform::webview::CommandAnswer;

// What the commands use, handed over by the shell.
struct PolicyCommandServices {
  store::TaviscorStore store;
  // Rebuilds the snapshot and queues it to every subscriber; the build's
  // failure text.
  std::function<std::expected<void, std::string>()> broadcast;
  // The telemetry hook: starts its own background work and returns at once.
  std::function<void()> inventory_changed;
  // Emits an event to every window; failures are ignored.
  std::function<void(std::string_view name, nlohmann::json payload)> emit;
  const platform::Clock* clock = &platform::system_clock();
};

// {identifier, itemType: "app"|"host", decision: "allow"|"block"}: null.
[[nodiscard]] CommandAnswer set_policy_decision(const PolicyCommandServices& services,
                                                const platform::webview::CommandCall& call);
// {identifier}: null; the decision and every rule naming it as registry_key go.
[[nodiscard]] CommandAnswer remove_policy_decision(const PolicyCommandServices& services,
                                                   const platform::webview::CommandCall& call);
// The stored decisions, newest first.
[[nodiscard]] CommandAnswer get_policy_decisions(const PolicyCommandServices& services,
                                                 const platform::webview::CommandCall& call);
// {policySetId, matchJson: {registry_key, registry_kind?, ...}, effect: "allow"|"block"}: null.
[[nodiscard]] CommandAnswer create_policy_rule(const PolicyCommandServices& services,
                                               const platform::webview::CommandCall& call);
// {ruleId}: null, also when no rule has that id.
[[nodiscard]] CommandAnswer remove_policy_rule(const PolicyCommandServices& services,
                                               const platform::webview::CommandCall& call);
// {policySetId, enabled}: null, also when no set has that id.
[[nodiscard]] CommandAnswer toggle_policy_set(const PolicyCommandServices& services,
                                              const platform::webview::CommandCall& call);
// {requestKind, effect: "default_allow"|"default_block"}: null; emits
// "policies_updated" {"request_kind"} after the write.
[[nodiscard]] CommandAnswer update_policy_default(const PolicyCommandServices& services,
                                                  const platform::webview::CommandCall& call);

}  // namespace taviscor::desktop::policy_control
