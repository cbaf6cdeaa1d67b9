#pragma once

// The services every delivery flow shares: publication of delivered paths
// (the one way they reach the rest of the application), the check whether
// the installed helper must be installed again, the assessment log line and
// the uniform report of a failed delivery step.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/delivery/plan.hpp"
#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/observability/error_envelope.hpp"

namespace taviscor::desktop::delivery_bridge {

// Exports PIPELINE_CONFIG_PATH, MITM_WORKER_CONFIG_DIR and
// TAVISCOR_APP_LOG_DIR for the keys present, keeps the paths in
// DeliveryRuntimeState, the log folder in the proxy state, and reads the
// rendezvous secret back from the helper (none when it has none), or takes
// the answer the run's own secret step already had from it (`answers`).
// Never fails. Blocks on the helper exchange.
void apply_delivery_runtime_state(const DeliveryHost& host, const delivery::ActivePaths& active_paths,
                                  const HelperAnswers* answers = nullptr);

// Whether the plan's helper action needs a (re)installation: no installed
// executable, or its answered version (trimmed) empty or another. The
// helper's failure to answer is the error; the answer is kept in `answers`
// for the run's helper installation step. Blocks.
[[nodiscard]] std::expected<bool, std::string> helper_plan_requires_apply(
    const DeliveryHost& host, const std::vector<delivery::PlannedOperation>& operations,
    HelperAnswers* answers = nullptr);

// One INFO line: "[Delivery] <context> assessment: release=..., ...".
[[nodiscard]] std::string assessment_line(std::string_view context,
                                          const delivery::ReleaseAssessment& assessment,
                                          bool helper_requires_apply, bool forced_apply);
void log_assessment(std::string_view context, const delivery::ReleaseAssessment& assessment,
                    bool helper_requires_apply, bool forced_apply);

// The envelope of a failed step: code "desktop.delivery.step_failed",
// context the component, details {"stage", "detail"} plus `extra`'s members
// (another JSON value goes under "extra_context").
[[nodiscard]] observability::ErrorEnvelope delivery_step_failure(
    std::string_view component, std::string_view stage, std::string_view message, std::string_view detail,
    observability::ErrorClass error_class, bool retryable, const std::optional<nlohmann::json>& extra);
// Logs "[Delivery][desktop.delivery.step_failed] component=... stage=...
// detail=..." at ERROR and captures the envelope when crash reporting runs.
void report_delivery_step_failure(std::string_view component, std::string_view stage,
                                  std::string_view message, std::string_view detail,
                                  observability::ErrorClass error_class, bool retryable,
                                  const std::optional<nlohmann::json>& extra = std::nullopt);

}  // namespace taviscor::desktop::delivery_bridge
