#pragma once

// The policy snapshot frame: the one message the application sends on the
// policy control socket. Its payload is a MessagePack map
//
//   {"snapshot": {"allowed_match_forms", "defaults", "max_final_stages",
//                 "rules", "schema_version"},
//    "type": "policy_engine_snapshot"}
//
// with every map's keys in ascending byte order, absent values as nil and
// integers in their shortest form, so two builds from the same stored policy
// give identical bytes. The 4-byte length prefix is added by the writer of
// the socket (protocol/local_frame.hpp). Format notes: doc/snapshot_frame.md.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/store/repos/policy.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::policy_control {

// The envelope as a generic value, keys in the order they are written.
[[nodiscard]] nlohmann::ordered_json snapshot_frame_value(const store::PolicyEngineSnapshotPayload& payload);

// The frame's payload bytes (without the length prefix).
[[nodiscard]] std::string encode_snapshot_frame(const store::PolicyEngineSnapshotPayload& payload);

// Rebuilds the payload from the stored policy: none while no store is open
// yet; the store error's display text ("policy engine snapshot build
// failed", "database operation failed", ...) when it cannot be built.
// Blocks on the database; writes nothing.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> build_policy_engine_snapshot_frame(
    const std::optional<store::TaviscorStore>& store);

}  // namespace taviscor::desktop::policy_control
