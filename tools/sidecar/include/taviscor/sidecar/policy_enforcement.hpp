#pragma once

// The sidecar's enforcement of the policy the application pushes: each
// snapshot document is compiled again with the policy engine (the sidecar
// trusts no document it has not validated itself), and each request is
// decided by the first rule of its kind that matches it, in the snapshot's
// order, or by its kind's default when none does.
//
//   auto snapshot = sidecar::read_snapshot(frame.snapshot);
//   if (!snapshot) return say("refused: " + snapshot.error());   // keep the last policy
//   policy.set(std::move(*snapshot));
//   ...
//   pe::MatchFields request;
//   request.host = "api.example.com";
//   const auto decision = sidecar::decide(*policy.current(), pe::RequestKind::PlainNetworkRequest, request);
//
// A match value of a rule is an exact identity or a pattern: "*" matches
// every present value; for hosts "*.example.com" matches every subdomain of
// example.com but not example.com itself; for the dotted identities (MCP
// server, MCP tool, native tool) "fs.*" matches every name in the fs
// namespace but not fs itself. A rule with a dimension the request does not
// carry does not match it.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/policy_engine/snapshot.hpp"

namespace taviscor::sidecar {

namespace pe = policy_engine;

// The snapshot map of a "policy_engine_snapshot" frame, compiled. Fails
// with a text naming the member that is missing or of the wrong type, an
// unsupported schema_version, or the engine's own error.
[[nodiscard]] std::expected<pe::Snapshot, std::string> read_snapshot(const nlohmann::json& snapshot);

// Whether the rule value `pattern` of `dimension` covers the request's
// `value` (both as the request and the snapshot carry them: normalised).
[[nodiscard]] bool identity_matches(pe::MatchDimension dimension, std::string_view pattern,
                                    std::string_view value);

// The request's values as rules compare them: hosts lower-cased without a
// trailing "." (a port is the caller's to strip), MCP and native tool names
// normalised as the engine normalises rules; apps as they are.
[[nodiscard]] pe::MatchFields normalized_request(pe::MatchFields request);

struct PolicyDecision {
  pe::RequestKind request_kind = pe::RequestKind::PlainNetworkRequest;
  pe::PolicyEffect effect = pe::PolicyEffect::Allow;
  std::optional<std::string> rule_id;  // none: the kind's default decided
};

// Decides `request` (already normalised) of `kind` against `snapshot`.
[[nodiscard]] PolicyDecision decide(const pe::Snapshot& snapshot, pe::RequestKind kind,
                                    const pe::MatchFields& request);

// {"request_kind", "decision": "allow"|"block", "rule_id": id or null}.
[[nodiscard]] nlohmann::ordered_json decision_json(const PolicyDecision& decision);

// What a snapshot holds, for the sidecar's output: {"rules": [{id,
// request_kind, effect, matches: the present values}], "defaults": {kind:
// effect}}.
[[nodiscard]] nlohmann::ordered_json snapshot_summary(const pe::Snapshot& snapshot);

// The policy in force: none until the first snapshot is accepted, then the
// last one. Thread-safe; readers keep the snapshot they got for as long as
// they need it.
class PolicyInForce {
 public:
  void set(pe::Snapshot snapshot);
  [[nodiscard]] std::shared_ptr<const pe::Snapshot> current() const;

 private:
  mutable common::Mutex mutex_;
  std::shared_ptr<const pe::Snapshot> snapshot_ TAVISCOR_GUARDED_BY(mutex_);
};

}  // namespace taviscor::sidecar
