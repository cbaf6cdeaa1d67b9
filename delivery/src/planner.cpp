#include <algorithm>

#include "taviscor/common/text.hpp"
#include "taviscor/common/unicode.hpp"
#include "taviscor/delivery/plan.hpp"

namespace taviscor::delivery {

namespace fs = std::filesystem;

std::uint32_t apply_order_of(const PlannedOperation& operation) {
  return std::visit([](const auto& record) { return record.apply_order; }, operation);
}

Result<ReleasePlan> ReleasePlan::from_manifest(const ReleaseManifest& manifest) {
  ReleasePlan plan;
  plan.release_id = manifest.release_id;
  plan.operations.reserve(manifest.components.size() + manifest.actions.size());
  for (const auto& component : manifest.components) plan.operations.emplace_back(component);
  for (const auto& action : manifest.actions) plan.operations.emplace_back(action);
  if (plan.operations.size() >= 2) {
    std::stable_sort(plan.operations.begin(), plan.operations.end(),
                     [](const auto& a, const auto& b) { return apply_order_of(a) < apply_order_of(b); });
    for (std::size_t i = 0; i + 1 < plan.operations.size(); ++i) {
      if (apply_order_of(plan.operations[i]) == apply_order_of(plan.operations[i + 1])) {
        return std::unexpected(DeliveryError::invalid_plan(
            "duplicate apply_order in plan: " + std::to_string(apply_order_of(plan.operations[i]))));
      }
    }
  }
  return plan;
}

std::string_view to_string(ApplyReason reason) {
  switch (reason) {
    case ApplyReason::MissingInstall:
      return "MissingInstall";
    case ApplyReason::MissingActiveArtifact:
      return "MissingActiveArtifact";
    case ApplyReason::IntegrityMismatch:
      return "IntegrityMismatch";
    case ApplyReason::VersionChanged:
      return "VersionChanged";
  }
  return "MissingInstall";
}

namespace {

// One or more normal segments: no empty, "." or ".." segment, not absolute.
// "model-pack.." or "model-pack./x" must never resolve to the model root.
bool is_plain_relative(std::string_view rest) {
  if (rest.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment =
        rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<fs::path> component_destination(const ComponentSpec& component, const ActivePaths& paths) {
  if (component.logical_path) return paths.require(*component.logical_path);
  const std::string& id = component.id;
  if (id == "config-pack.pipeline") return paths.require("pipeline_config_path");
  if (id == "config-pack.mitm-worker") return paths.require("mitm_worker_config_dir");
  constexpr std::string_view kModelPrefix = "model-pack.";
  if (id.starts_with(kModelPrefix)) {
    const std::string_view rest = std::string_view(id).substr(kModelPrefix.size());
    if (!is_plain_relative(rest)) return std::unexpected(DeliveryError::component_not_found(id));
    auto root = paths.require("model_root");
    if (!root) return root;
    return *root / fs::path(std::string(rest));
  }
  return std::unexpected(DeliveryError::component_not_found(id));
}

fs::path staging_path_for(const fs::path& destination, std::string_view id) {
  std::string sanitized;
  for (unsigned char c : id) {
    if (common::is_utf8_continuation(c)) continue;  // a continuation byte: its character already has its "_"
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    sanitized.push_back(keep ? static_cast<char>(c) : '_');
  }
  const fs::path name = destination.filename();
  const bool has_name = !name.empty() && name != "." && name != "..";
  const std::string prefix = has_name ? "." + common::replace_invalid_utf8(name.string()) + "." : ".";
  return destination.parent_path() / (prefix + sanitized + ".delivery.tmp");
}

fs::path backup_path_for(const fs::path& destination) {
  fs::path backup = destination;
  backup.replace_extension("delivery-backup");
  return backup;
}

}  // namespace taviscor::delivery
