#pragma once

// Compilation of policy rules and defaults into a Snapshot, and its export.
//
//   auto snapshot = compile_snapshot(std::move(rules), std::move(defaults));
//   if (!snapshot) return fail(debug_string(snapshot.error()));
//   ExportedSnapshot exported = snapshot->export_snapshot();
//
// Pure: no I/O, no clock, no shared state. Thread-safe: a Snapshot is
// immutable once compiled and may be read and exported from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "taviscor/policy_engine/error.hpp"
#include "taviscor/policy_engine/exported.hpp"
#include "taviscor/policy_engine/types.hpp"

namespace taviscor::policy_engine {

class Snapshot;

// Converts, validates and normalises `rules` (in the caller's priority order)
// against `defaults`. Checks run in this order and the first failure is
// returned, with no partial result: conversion of every rule (request kind,
// then effect), the five defaults in request kind order, then rule by rule
// normalisation, match form, identity and conflict with an earlier rule of
// the same kind. Rules that match alike with the same effect both stay.
// Runs in time linear in the total size of the input.
[[nodiscard]] std::expected<Snapshot, CompileSnapshotError> compile_snapshot(std::vector<RawPolicyRule> rules,
                                                                             RawPolicyDefaults defaults);

// A compiled policy: per request kind its rules in input order, the default
// effect of every kind, and rule id -> creation time (a later input rule with
// the same id wins).
class Snapshot {
 public:
  Snapshot(const Snapshot&) = default;
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(const Snapshot&) = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;

  [[nodiscard]] std::span<const PolicyRule> rules(RequestKind kind) const;
  [[nodiscard]] DefaultEffect default_effect(RequestKind kind) const;
  [[nodiscard]] std::optional<std::int64_t> created_at(const std::string& rule_id) const;

  // The document for the proxy sidecar: rules grouped by request kind in kind
  // order (input order within a kind), the five defaults, the fixed max final
  // stages and allowed match forms tables, schema_version 1. Never fails.
  [[nodiscard]] ExportedSnapshot export_snapshot() const;

 private:
  friend std::expected<Snapshot, CompileSnapshotError> compile_snapshot(std::vector<RawPolicyRule> rules,
                                                                        RawPolicyDefaults defaults);
  Snapshot() = default;

  std::array<std::vector<PolicyRule>, kRequestKindCount> rules_;
  std::array<DefaultEffect, kRequestKindCount> defaults_{};
  std::unordered_map<std::string, std::int64_t> created_at_;
};

}  // namespace taviscor::policy_engine
