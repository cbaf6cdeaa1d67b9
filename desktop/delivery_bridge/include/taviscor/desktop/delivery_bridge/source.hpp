#pragma once

// Where releases come from (`CdnMode`, chosen by TAVISCOR_DELIVERY_MODE) and
// the delivery engine every flow builds for one run over the resolved
// layout, wired to the desktop's host adapters:
//
//   auto prepared = prepare_delivery_engine(host);
//   auto plan = co_await prepared->engine->fetch_release_plan();

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "taviscor/delivery/engine.hpp"
#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/desktop/delivery_bridge/paths.hpp"

namespace taviscor::desktop::delivery_bridge {

enum class CdnMode { LocalFilesystem, CdnDev, CdnProd };

// The variant name ("LocalFilesystem", ...).
[[nodiscard]] std::string_view to_string(CdnMode mode);

// "cdn-local", "cdn-dev" and "cdn-prod" exactly; anything else (or nothing)
// the run mode's default: CdnProd in production, LocalFilesystem in
// development. Reads the environment on every call.
[[nodiscard]] CdnMode cdn_mode(bool production);

struct PreparedDelivery {
  DeliveryPaths paths;
  std::shared_ptr<delivery::DeliveryEngine> engine;
  CdnMode mode = CdnMode::CdnProd;
  // What the helper answered this engine's host adapters during the run.
  std::shared_ptr<HelperAnswers> answers;
};

// The development manifest template of the release folder, else the
// built-in one, with "{{repo_root}}" and "{{helper_version}}" replaced.
[[nodiscard]] std::string resolved_dev_manifest(const std::optional<std::filesystem::path>& dev_release_dir);

// The manifest URL of a content-delivery source: base + "/manifests/" +
// channel + "/latest".
[[nodiscard]] std::string manifest_url(const DeliverySources& sources, CdnMode mode);

// Writes the layout's active paths to its resolved registry file (creating
// the state folder).
[[nodiscard]] std::expected<void, std::string> materialize_dev_active_paths_only(const DeliveryPaths& paths);

// Resolves the layout, writes what the source needs and builds the engine.
// Blocks on file work.
[[nodiscard]] std::expected<PreparedDelivery, std::string> prepare_delivery_engine(
    const std::shared_ptr<const DeliveryHost>& host);

// Whether a stored release can stand in for a manifest that cannot be
// fetched: a release id, and the pipeline configuration and proxy worker
// folder where the layout puts them.
[[nodiscard]] bool has_valid_offline_state(const delivery::ReleaseState& state,
                                           const delivery::ActivePaths& paths);

}  // namespace taviscor::desktop::delivery_bridge
