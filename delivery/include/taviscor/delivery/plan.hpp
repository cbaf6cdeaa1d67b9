#pragma once

// The release plan (every component and action of a manifest in ascending
// apply_order), the assessment of a plan against what is installed, and the
// path rules of components: destination, staging path and backup path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/manifest.hpp"
#include "taviscor/delivery/state.hpp"

namespace taviscor::delivery {

using PlannedOperation = std::variant<ComponentSpec, ActionSpec>;

[[nodiscard]] std::uint32_t apply_order_of(const PlannedOperation& operation);

struct ReleasePlan {
  std::string release_id;
  std::vector<PlannedOperation> operations;

  // Copies the manifest's components and actions, sorted stably by
  // apply_order; a repeated order is InvalidPlan "duplicate apply_order in
  // plan: N" (the smallest repeated value).
  [[nodiscard]] static Result<ReleasePlan> from_manifest(const ReleaseManifest& manifest);
};

enum class ApplyReason { MissingInstall, MissingActiveArtifact, IntegrityMismatch, VersionChanged };
[[nodiscard]] std::string_view to_string(ApplyReason reason);

struct ReleaseAssessment {
  std::string release_id;
  bool requires_apply = false;
  bool forced_apply = false;  // some reason is not VersionChanged: the host may not defer it
  std::vector<std::string> components;
  std::vector<std::pair<std::string, ApplyReason>> reasons;
};

// Where a component lives: the registry entry under its logical_path, else by
// its id ("config-pack.pipeline", "config-pack.mitm-worker", or
// "model-pack.<name>" below "model_root", where <name> must be one or more
// normal segments). Unknown ids are ComponentNotFound, missing keys
// PathNotFound. Looks at no file.
[[nodiscard]] Result<std::filesystem::path> component_destination(const ComponentSpec& component,
                                                                  const ActivePaths& paths);

// "." + destination name + "." + sanitised id + ".delivery.tmp", beside the
// destination; the id keeps ASCII letters and digits, every other character
// becomes one "_".
[[nodiscard]] std::filesystem::path staging_path_for(const std::filesystem::path& destination,
                                                     std::string_view id);

// The destination with its extension replaced by "delivery-backup" (or
// ".delivery-backup" appended when it has none).
[[nodiscard]] std::filesystem::path backup_path_for(const std::filesystem::path& destination);

}  // namespace taviscor::delivery
